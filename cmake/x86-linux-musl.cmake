# 32-bit x86 Linux with musl, statically linked, from the Zig 0.11 toolchain (its own musl and
# libc++; scripts/install-targets puts it under /opt/kiv-toolchains, KIV_ZIG names another).
# Headers-only libraries come from the host's Debian packages through a folder of links, since
# the host's /usr/include as a whole holds glibc's headers. libmnl is replaced by the netlink
# layer in src/compat. GoogleTest comes from its sources: pass -DKIV_GTEST_SOURCE=/usr/src/googletest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# The Python module: Zig 0.11's compiler runtime calls its helpers directly, which lld accepts in
# a shared object only when that binds its own symbols.
set(CMAKE_MODULE_LINKER_FLAGS_INIT -Wl,-Bsymbolic)

set(kiv_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kiv_host_headers})
foreach(entry asio.hpp asio pybind11)
    if(NOT EXISTS ${kiv_host_headers}/${entry})
        file(CREATE_LINK /usr/include/${entry} ${kiv_host_headers}/${entry} SYMBOLIC)
    endif()
endforeach()
# Clang 16 takes the address of a thread-local variable once per function, also in a coroutine
# that resumes on another thread; Asio's per-thread state (its frame allocator's cache among it)
# then gets used from two threads. Through pthread keys each access is a call, made afresh.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${kiv_host_headers} -DASIO_DISABLE_THREAD_KEYWORD_EXTENSION")

set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_CURRENT_LIST_DIR}/../src/compat/libmnl)
set(ENV{PKG_CONFIG_PATH} "")
