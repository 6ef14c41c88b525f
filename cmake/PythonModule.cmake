# Builds the extension module `kiv_canopen` for one interpreter, from the same sources.
# Each interpreter gets its own output directory, build/py/<tag>, and its own file suffix,
# so that PyPy and CPython can both import from one build tree.
function(kiv_add_python_module tag interpreter)
    file(GLOB py_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/py/*.cpp)
    if(NOT py_sources)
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
    list(GET info 0 include_dir)
    list(GET info 1 suffix)

    set(target kiv_canopen_${tag})
    add_library(${target} MODULE ${py_sources})
    target_include_directories(${target} SYSTEM PRIVATE ${include_dir})
    target_link_libraries(${target} PRIVATE kiv_core)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME kiv_canopen PREFIX "" SUFFIX "${suffix}"
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/py/${tag})
endfunction()
