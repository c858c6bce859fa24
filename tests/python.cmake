# The Python module with pytest, on Debian's interpreter, against mirl-host's own output.
if(NOT TARGET mirl-python)
    return()
endif()
add_test(NAME python.pytest
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/python)
set(python_test_env
    "PYTHONPATH=${CMAKE_BINARY_DIR}/python"
    "MIRL_HOST=$<TARGET_FILE:mirl-host>"
    "MIRL_TEST_PLUGIN_DIR=$<TARGET_FILE_DIR:mirl-test-plugin>"
    "HOST_FAKE_DIR=${CMAKE_CURRENT_BINARY_DIR}/host-fake")
set_tests_properties(python.pytest PROPERTIES ENVIRONMENT "${python_test_env}" TIMEOUT 600
                     LABELS python)
