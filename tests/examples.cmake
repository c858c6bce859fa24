# Tests of the example plugins: each class on generated signals with known answers, the library
# through mirl-host, and every plugin through mirl-validate at the highest strictness.

set(mirl_example_tests
    loudness
    onsets
    pitch
    spectral_shape
    chroma
    tempo
    mel
)
foreach(unit IN LISTS mirl_example_tests)
    add_executable(examples_${unit}_test ${CMAKE_CURRENT_LIST_DIR}/examples_${unit}_test.cpp)
    target_link_libraries(examples_${unit}_test PRIVATE mirl-examples-classes GTest::gtest
                          GTest::gtest_main)
    target_compile_options(examples_${unit}_test PRIVATE ${mirl_library_optimisation})
    # A sanitizer build runs some reference tables lighter; the normal build runs them whole.
    if(MIRL_SANITIZE)
        target_compile_definitions(examples_${unit}_test PRIVATE EXAMPLES_SANITIZED)
    endif()
    gtest_discover_tests(examples_${unit}_test TEST_PREFIX examples. DISCOVERY_TIMEOUT 60)
endforeach()

# The loudness reference: Debian's libebur128, on the demonstration recording.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXAMPLES_EBUR128 IMPORTED_TARGET libebur128)
if(EXAMPLES_EBUR128_FOUND AND TARGET mirl-demo-recording)
    target_link_libraries(examples_loudness_test PRIVATE PkgConfig::EXAMPLES_EBUR128
                          mirl-demo-recording)
    target_compile_definitions(examples_loudness_test PRIVATE MIRL_HAVE_EBUR128)
else()
    message(STATUS "libebur128 not found (apt-get install libebur128-dev): the loudness "
                   "example is not compared with it")
endif()

# The mel reference: the formulas in numpy, on Debian's interpreter (the test skips without it).
find_program(MIRL_EXAMPLES_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MIRL_EXAMPLES_PYTHON3)
    set(MIRL_EXAMPLES_PYTHON3 /usr/bin/python3)
endif()
target_compile_definitions(examples_mel_test PRIVATE
    MIRL_PYTHON3="${MIRL_EXAMPLES_PYTHON3}"
    MIRL_MEL_REFERENCE="${CMAKE_CURRENT_LIST_DIR}/examples_mel_reference.py")

# The onset detector also runs under mirl-host, on a file written with libsndfile.
pkg_check_modules(EXAMPLES_TEST_SNDFILE IMPORTED_TARGET sndfile)
if(NOT EXAMPLES_TEST_SNDFILE_FOUND)
    message(FATAL_ERROR "libsndfile not found: apt-get install libsndfile1-dev")
endif()
target_link_libraries(examples_onsets_test PRIVATE PkgConfig::EXAMPLES_TEST_SNDFILE)
target_link_libraries(examples_tempo_test PRIVATE PkgConfig::EXAMPLES_TEST_SNDFILE)
# Both also meet aubio on the demonstration recording.
if(TARGET mirl-demo-recording)
    foreach(unit IN ITEMS onsets tempo)
        target_link_libraries(examples_${unit}_test PRIVATE mirl-demo-recording)
        target_compile_definitions(examples_${unit}_test PRIVATE MIRL_HAVE_DEMO_RECORDING)
    endforeach()
endif()

# The pitch tracker beside Debian's aubiopitch, a test-only reference, on files it writes.
target_link_libraries(examples_pitch_test PRIVATE PkgConfig::EXAMPLES_TEST_SNDFILE)
find_program(MIRL_AUBIOPITCH aubiopitch)
find_program(MIRL_AUBIONOTES aubionotes)
if(MIRL_AUBIOPITCH AND MIRL_AUBIONOTES)
    target_compile_definitions(examples_pitch_test PRIVATE MIRL_AUBIOPITCH="${MIRL_AUBIOPITCH}"
                               MIRL_AUBIONOTES="${MIRL_AUBIONOTES}")
else()
    message(STATUS "aubiopitch not found (apt-get install aubio-tools): the pitch example is "
                   "not compared with it")
endif()
if(MIRL_BUILD_TOOLS)
    target_compile_definitions(examples_onsets_test PRIVATE
        MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
        MIRL_EXAMPLES_DIR="$<TARGET_FILE_DIR:mirl-examples>")
    add_dependencies(examples_onsets_test mirl-host mirl-examples)
endif()

# The library exports its entry point alone and needs only the C and C++ runtimes.
if(CMAKE_NM AND CMAKE_READELF)
    set(mirl_examples_nm ${CMAKE_NM})
    set(mirl_examples_readelf ${CMAKE_READELF})
else()
    find_program(mirl_examples_nm nm REQUIRED)
    find_program(mirl_examples_readelf readelf REQUIRED)
endif()
add_test(NAME examples.Exports
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-plugin-exports.sh
            $<TARGET_FILE:mirl-examples> ${mirl_examples_nm} ${mirl_examples_readelf}
            "${MIRL_SANITIZE}")

if(MIRL_BUILD_TOOLS)
    # Through the library as a host loads it: the order of the plugins, and one answer.
    add_test(NAME examples.ListedInOrder
             COMMAND mirl-host list $<TARGET_FILE:mirl-examples>)
    # Scripts rely on the indices: 0 loudness, 1 onsets, 2 pitch, 3 spectral-shape, 4 chroma,
    # 5 tempo, 6 mel.
    set_tests_properties(examples.ListedInOrder PROPERTIES
        ENVIRONMENT "MIRL_PATH=${CMAKE_CURRENT_BINARY_DIR}/no-plugins-here;\
XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/examples-scan-cache"
        PASS_REGULAR_EXPRESSION "\\[0\\] loudness.*\\[1\\] onsets.*\\[2\\] pitch.*\\[3\\] spectral-shape.*\\[4\\] chroma.*\\[5\\] tempo.*\\[6\\] mel")
    add_test(NAME examples.LoudnessThroughHost
             COMMAND mirl-host run $<TARGET_FILE:mirl-examples>:loudness --signal sine:1000
                     --duration 20 --channels 2 --output integrated --format csv)
    # A half-scale sine reads -6.02 LUFS.
    set_tests_properties(examples.LoudnessThroughHost PROPERTIES
        PASS_REGULAR_EXPRESSION ",-6\\.0[1-3]")

    # Sanitizers slow the validator's timing tests and count their own allocations: normal
    # build only.
    if(NOT MIRL_SANITIZE)
        set(mirl_example_plugins
            loudness
            onsets
            pitch
            spectral-shape
            chroma
            tempo
            mel
        )
        foreach(id IN LISTS mirl_example_plugins)
            add_test(NAME examples.validate.${id}
                     COMMAND mirl-validate $<TARGET_FILE:mirl-examples> --plugin ${id}
                             --strictness 10 --seed 1)
        endforeach()
    endif()
endif()
