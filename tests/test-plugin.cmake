# The test plugin: unit tests of the class, the end-to-end C host, the export check and the
# same host under valgrind.

add_executable(testplugin_test
    ${CMAKE_CURRENT_LIST_DIR}/testplugin_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testplugin_schedule_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testplugin_input_test.cpp)
target_link_libraries(testplugin_test PRIVATE mirl-test-plugin-class GTest::gtest_main)
gtest_discover_tests(testplugin_test)

# A host in C99 that knows only adapter/mirl.h and loads the library with dlopen.
add_executable(host_e2e ${CMAKE_CURRENT_LIST_DIR}/c/host_e2e.c)
target_include_directories(host_e2e PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_e2e PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(host_e2e mirl-test-plugin)
add_test(NAME TestPluginHostE2E COMMAND host_e2e $<TARGET_FILE:mirl-test-plugin>)

# The library exports its entry point and nothing else.
if(CMAKE_NM AND CMAKE_READELF)
    set(mirl_export_nm ${CMAKE_NM})
    set(mirl_export_readelf ${CMAKE_READELF})
else()
    find_program(mirl_export_nm nm REQUIRED)
    find_program(mirl_export_readelf readelf REQUIRED)
endif()
add_test(NAME TestPluginExports
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-plugin-exports.sh
            $<TARGET_FILE:mirl-test-plugin> ${mirl_export_nm} ${mirl_export_readelf}
            "${MIRL_SANITIZE}")

# The same host under memcheck: no invalid access and no definite leak, dlclose included.
# Sanitizer builds run the host under AddressSanitizer instead.
if(NOT MIRL_SANITIZE)
    find_program(MIRL_VALGRIND valgrind)
    if(NOT MIRL_VALGRIND)
        message(FATAL_ERROR "valgrind not found: apt-get install valgrind")
    endif()
    add_test(NAME TestPluginHostE2EValgrind
        COMMAND ${MIRL_VALGRIND} --error-exitcode=99 --leak-check=full
                --errors-for-leak-kinds=definite --show-leak-kinds=definite
                $<TARGET_FILE:host_e2e> $<TARGET_FILE:mirl-test-plugin>)
    set_tests_properties(TestPluginHostE2EValgrind PROPERTIES LABELS valgrind)
endif()
