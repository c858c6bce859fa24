# The example plugins: each class on generated signals with known answers, framed as
# mirl-host frames audio.

foreach(example onsets pitch chroma)
    add_executable(examples_${example}_test ${CMAKE_CURRENT_LIST_DIR}/examples_${example}_test.cpp)
    target_link_libraries(examples_${example}_test PRIVATE mirl-examples-classes
                          GTest::gtest GTest::gtest_main)
    gtest_discover_tests(examples_${example}_test DISCOVERY_TIMEOUT 60)
endforeach()

# The onset detector also runs under mirl-host, on a file written with libsndfile.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXAMPLES_TEST_SNDFILE IMPORTED_TARGET sndfile)
if(NOT EXAMPLES_TEST_SNDFILE_FOUND)
    message(FATAL_ERROR "libsndfile not found: apt-get install libsndfile1-dev")
endif()
target_link_libraries(examples_onsets_test PRIVATE PkgConfig::EXAMPLES_TEST_SNDFILE)
if(TARGET mirl-host)
    target_compile_definitions(examples_onsets_test PRIVATE
        MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
        MIRL_EXAMPLES_DIR="$<TARGET_FILE_DIR:mirl-examples>")
    add_dependencies(examples_onsets_test mirl-host mirl-examples)
endif()

# The whole library against the validator at its strictest, in the normal build only (the
# sanitizers' allocators and slower code would decide the resource and speed tests).
if(TARGET mirl-validate AND NOT MIRL_SANITIZE)
    add_test(NAME examples.validate
             COMMAND mirl-validate $<TARGET_FILE:mirl-examples> --strictness 10 --seed 1)
endif()
