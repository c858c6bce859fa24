# The Python module with pytest, on Debian's interpreter, against mirl-host's own output.
# Builds with other sanitizers than address and undefined are not tested from Python: those
# runtimes cannot be preloaded into an interpreter.
if(NOT TARGET mirl-python OR (MIRL_SANITIZE AND NOT MIRL_SANITIZE MATCHES "^(address|undefined|float-cast-overflow|,)+$"))
    return()
endif()
add_test(NAME python.pytest
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/python)
set(python_test_env
    "PYTHONPATH=${CMAKE_BINARY_DIR}/python"
    "MIRL_HOST=$<TARGET_FILE:mirl-host>"
    "MIRL_TEST_PLUGIN_DIR=$<TARGET_FILE_DIR:mirl-test-plugin>"
    "HOST_FAKE_DIR=${CMAKE_CURRENT_BINARY_DIR}/host-fake"
    "HOST_BAD_DIR=${CMAKE_CURRENT_BINARY_DIR}/host-bad"
    # A scan cache of the tests' own, not the user's.
    "XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/python-cache")
# In a sanitizer build the module needs the sanitizer runtimes, which Debian's interpreter is
# not linked with: they are preloaded. Leak checking is off there, as the interpreter itself
# keeps its objects at exit.
if(MIRL_SANITIZE)
    set(preload "")
    foreach(runtime asan ubsan)
        if((runtime STREQUAL "asan" AND MIRL_SANITIZE MATCHES "address") OR
           (runtime STREQUAL "ubsan" AND MIRL_SANITIZE MATCHES "undefined"))
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${runtime}.so
                            OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
            string(APPEND preload " ${path}")
        endif()
    endforeach()
    string(STRIP "${preload}" preload)
    list(APPEND python_test_env "LD_PRELOAD=${preload}"
         "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1")
endif()
set_tests_properties(python.pytest PROPERTIES ENVIRONMENT "${python_test_env}" TIMEOUT 600
                     LABELS python)
