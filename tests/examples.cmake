# Tests of the example plugins: each class on generated signals with known answers, the library
# through mirl-host, and every plugin through mirl-validate at the highest strictness.

set(mirl_example_tests
    onsets
    pitch
    chroma
)
foreach(unit IN LISTS mirl_example_tests)
    add_executable(examples_${unit}_test ${CMAKE_CURRENT_LIST_DIR}/examples_${unit}_test.cpp)
    target_link_libraries(examples_${unit}_test PRIVATE mirl-examples-classes GTest::gtest
                          GTest::gtest_main)
    gtest_discover_tests(examples_${unit}_test TEST_PREFIX examples. DISCOVERY_TIMEOUT 60)
endforeach()

# The onset detector also runs under mirl-host, on a file written with libsndfile.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXAMPLES_TEST_SNDFILE IMPORTED_TARGET sndfile)
if(NOT EXAMPLES_TEST_SNDFILE_FOUND)
    message(FATAL_ERROR "libsndfile not found: apt-get install libsndfile1-dev")
endif()
target_link_libraries(examples_onsets_test PRIVATE PkgConfig::EXAMPLES_TEST_SNDFILE)

if(MIRL_BUILD_TOOLS)
    target_compile_definitions(examples_onsets_test PRIVATE
        MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
        MIRL_EXAMPLES_DIR="$<TARGET_FILE_DIR:mirl-examples>")
    add_dependencies(examples_onsets_test mirl-host mirl-examples)

    # Sanitizers slow the validator's timing tests and count their own allocations: normal
    # build only.
    if(NOT MIRL_SANITIZE)
        set(mirl_example_plugins
            onsets
            pitch
            chroma
        )
        foreach(id IN LISTS mirl_example_plugins)
            add_test(NAME examples.validate.${id}
                     COMMAND mirl-validate $<TARGET_FILE:mirl-examples> --plugin ${id}
                             --strictness 10 --seed 1)
        endforeach()
    endif()
endif()
