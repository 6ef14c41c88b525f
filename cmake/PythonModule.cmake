# Builds the extension module `kiv_canopen` for one interpreter, from the same sources.
# Each interpreter gets its own output directory, build/py/<tag>, and its own file suffix,
# so that PyPy and CPython can both import from one build tree.
# KIV_<TAG>_INCLUDE and KIV_<TAG>_SUFFIX (TAG upper-case) name the interpreter's headers and
# module file suffix where the interpreter can't tell them: a target whose interpreter doesn't
# run here, or one unpacked into a folder of its own.
function(kiv_add_python_module tag interpreter)
    file(GLOB py_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/py/*.cpp)
    if(NOT py_sources)
        return()
    endif()
    string(TOUPPER ${tag} upper)
    set(include_dir "${KIV_${upper}_INCLUDE}")
    set(suffix "${KIV_${upper}_SUFFIX}")
    if(NOT include_dir OR NOT suffix)
        if(NOT interpreter)
            return()
        endif()
        execute_process(
            COMMAND ${interpreter} -c
                "import sysconfig; print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX'))"
            OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(WARNING "${interpreter} not usable: no ${tag} module")
            return()
        endif()
        string(REPLACE "\n" ";" info "${info}")
        if(NOT include_dir)
            list(GET info 0 include_dir)
        endif()
        if(NOT suffix)
            list(GET info 1 suffix)
        endif()
    endif()

    set(target kiv_canopen_${tag})
    add_library(${target} MODULE ${py_sources})
    target_include_directories(${target} SYSTEM PRIVATE ${include_dir})
    target_link_libraries(${target} PRIVATE kiv_core)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME kiv_canopen PREFIX "" SUFFIX "${suffix}"
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/py/${tag})
    kiv_split_debug_info(${target})
endfunction()

# Moves a linked module's debug information into a file beside it, <module>.debug, and strips the
# module (32 to 39 MB with it, about 1 MB without), leaving a link to that file: gdb and perf find
# it there, and the stripped module is the one a wheel ships. Skipped where no objcopy exists.
function(kiv_split_debug_info target)
    if(NOT CMAKE_OBJCOPY)
        return()
    endif()
    set(module $<TARGET_FILE:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${module} ${module}.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --remove-section=.comment
                --add-gnu-debuglink=${module}.debug ${module}
        VERBATIM)
endfunction()
