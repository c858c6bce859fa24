# Tests of the flat interface and the adapter: descriptor construction, instances and
# forwarding, output records, feature conversion, failed allocations, the C header and the
# record layout at both pointer widths, and a plugin built against the installed SDK.

add_executable(adapter_test
    ${CMAKE_CURRENT_LIST_DIR}/adapter_descriptor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/adapter_instance_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/adapter_features_test.cpp)
target_link_libraries(adapter_test PRIVATE Mirl::sdk GTest::gtest GTest::gtest_main)
gtest_discover_tests(adapter_test TEST_PREFIX adapter. DISCOVERY_TIMEOUT 60)

# Instances on several threads at once, through the test plugin library and the fakes. Labelled
# so that the ThreadSanitizer configuration can run just these with the adapter's other tests.
find_package(Threads REQUIRED)
add_executable(adapter_threads_test ${CMAKE_CURRENT_LIST_DIR}/adapter_threads_test.cpp)
target_link_libraries(adapter_threads_test PRIVATE
    Mirl::sdk GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(adapter_threads_test mirl-test-plugin)
target_compile_definitions(adapter_threads_test PRIVATE
    MIRL_TEST_PLUGIN_PATH="$<TARGET_FILE:mirl-test-plugin>")
gtest_discover_tests(adapter_threads_test TEST_PREFIX adapter. DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS threads)

# Its own copy of the adapter, with every heap call routed through the test's failing hooks.
add_executable(adapter_alloc_test
    ${CMAKE_CURRENT_LIST_DIR}/adapter_alloc_test.cpp
    ${PROJECT_SOURCE_DIR}/adapter/PluginAdapter.cpp
    ${PROJECT_SOURCE_DIR}/plugin-model/RealTime.cpp)
target_compile_definitions(adapter_alloc_test PRIVATE MIRL_ADAPTER_ALLOCATION_HOOKS)
target_include_directories(adapter_alloc_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(adapter_alloc_test PRIVATE GTest::gtest GTest::gtest_main)
gtest_discover_tests(adapter_alloc_test TEST_PREFIX adapter. DISCOVERY_TIMEOUT 60)

# mirl.h as a C99 host and as a C++ host read it, every warning an error.
set(mirl_header_flags -Wall -Wextra -pedantic -Werror -I${PROJECT_SOURCE_DIR})
add_test(NAME adapter.HeaderIsC99
    COMMAND ${CMAKE_C_COMPILER} -std=c99 ${mirl_header_flags} -fsyntax-only
            ${CMAKE_CURRENT_LIST_DIR}/c/mirl_header.c)
add_test(NAME adapter.HeaderIsCxx
    COMMAND ${CMAKE_CXX_COMPILER} -x c++ -std=c++17 ${mirl_header_flags} -fsyntax-only
            ${CMAKE_CURRENT_LIST_DIR}/c/mirl_header.c)

# The layout checks fail at compile time; building them for 4-byte pointers (-m32) and for the
# native width is the test, running them prints the sizes. The inherited sanitizer options are
# replaced: the checks are about layout, and 32-bit sanitizer runtimes are not needed for that.
foreach(width native 32)
    set(target adapter_layout_${width})
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/c/mirl_layout.c)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    set(options -std=c99 -Wall -Wextra -pedantic -Werror)
    if(width STREQUAL "32")
        list(APPEND options -m32)
    endif()
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options})
    set_property(TARGET ${target} PROPERTY LINK_OPTIONS $<$<STREQUAL:${width},32>:-m32>)
    add_test(NAME adapter.Layout.${width} COMMAND ${target})
endforeach()
set(mirl_layout_32 "pointer 4: descriptor 120, parameter 40, output 60, feature 24, ")
string(APPEND mirl_layout_32 "feature v2 12, union 24, list 8")
set_tests_properties(adapter.Layout.32 PROPERTIES PASS_REGULAR_EXPRESSION "${mirl_layout_32}")

# A plugin project outside this tree, configured and built against the SDK installed into a
# temporary prefix.
add_test(NAME adapter.FindPackage
    COMMAND ${CMAKE_COMMAND}
            -DMIRL_BUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/find-package
            -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/find-package
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DSANITIZE=${MIRL_SANITIZE}
            -P ${CMAKE_CURRENT_LIST_DIR}/find-package/run.cmake)
set_tests_properties(adapter.FindPackage PROPERTIES TIMEOUT 300)

# The whole adapter suite once more under valgrind, which also sees reads of uninitialised
# bytes that the sanitizers do not look for.
find_program(MIRL_VALGRIND valgrind)
if(MIRL_VALGRIND)
    add_test(NAME adapter.Valgrind
        COMMAND ${MIRL_VALGRIND} -q --error-exitcode=1 --leak-check=full
                --errors-for-leak-kinds=definite,indirect $<TARGET_FILE:adapter_test>)
    set_tests_properties(adapter.Valgrind PROPERTIES LABELS valgrind TIMEOUT 300)
endif()
