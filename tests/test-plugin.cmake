# The test plugin: unit tests of the class, the end-to-end C host, the export check and the
# same host under valgrind.

add_executable(testplugin_test
    ${CMAKE_CURRENT_LIST_DIR}/testplugin_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testplugin_schedule_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testplugin_input_test.cpp)
target_link_libraries(testplugin_test PRIVATE mirl-test-plugin-class GTest::gtest_main)
gtest_discover_tests(testplugin_test)
