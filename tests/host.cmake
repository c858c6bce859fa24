# mirl-host and the host-side support library: placement and loading as units, and the
# program end to end against the test plugin and small fake plugin libraries.

# Fake plugin libraries, in a directory of their own so that MIRL_PATH can name them alone.
set(host_fake_dir ${CMAKE_CURRENT_BINARY_DIR}/host-fake)
foreach(fake host_fake_plugins host_fake_noentry host_fake_empty)
    add_library(${fake} MODULE ${CMAKE_CURRENT_LIST_DIR}/host_fake_plugins.c)
    target_include_directories(${fake} PRIVATE ${PROJECT_SOURCE_DIR})
    set_target_properties(${fake} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${host_fake_dir})
endforeach()
target_compile_definitions(host_fake_noentry PRIVATE HOST_FAKE_NO_ENTRY)
target_compile_definitions(host_fake_empty PRIVATE HOST_FAKE_EMPTY)
# Absurd counts, in a directory of their own so that the other tests never see them.
set(host_absurd_dir ${CMAKE_CURRENT_BINARY_DIR}/host-absurd)
add_library(host_fake_absurd MODULE ${CMAKE_CURRENT_LIST_DIR}/host_fake_plugins.c)
target_include_directories(host_fake_absurd PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(host_fake_absurd PRIVATE HOST_FAKE_ABSURD)
set_target_properties(host_fake_absurd PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                      ${host_absurd_dir})

# Libraries that crash, hang, exit or are interrupted when asked for their plugins, and a working one that logs
# who asked, each kind in a directory of its own.
set(host_bad_dir ${CMAKE_CURRENT_BINARY_DIR}/host-bad)
foreach(kind CRASH HANG EXIT INTERRUPT)
    string(TOLOWER ${kind} name)
    add_library(host_bad_${name} MODULE ${CMAKE_CURRENT_LIST_DIR}/host_bad_libraries.c)
    target_include_directories(host_bad_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(host_bad_${name} PRIVATE HOST_BAD_${kind})
    set_target_properties(host_bad_${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                          ${host_bad_dir})
endforeach()
set(host_linger_dir ${CMAKE_CURRENT_BINARY_DIR}/host-linger)
add_library(host_bad_linger MODULE ${CMAKE_CURRENT_LIST_DIR}/host_bad_libraries.c)
target_include_directories(host_bad_linger PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(host_bad_linger PRIVATE HOST_BAD_LINGER)
set_target_properties(host_bad_linger PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                      ${host_linger_dir})
set(host_daemon_dir ${CMAKE_CURRENT_BINARY_DIR}/host-daemon)
add_library(host_bad_daemon MODULE ${CMAKE_CURRENT_LIST_DIR}/host_bad_libraries.c)
target_include_directories(host_bad_daemon PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(host_bad_daemon PRIVATE HOST_BAD_DAEMON)
set_target_properties(host_bad_daemon PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                      ${host_daemon_dir})
set(host_logged_dir ${CMAKE_CURRENT_BINARY_DIR}/host-logged)
add_library(host_fake_logged MODULE ${CMAKE_CURRENT_LIST_DIR}/host_fake_plugins.c)
target_include_directories(host_fake_logged PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(host_fake_logged PRIVATE HOST_FAKE_LOG_CALLS)
set_target_properties(host_fake_logged PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                      ${host_logged_dir})

add_executable(host_placement_test ${CMAKE_CURRENT_LIST_DIR}/host_placement_test.cpp)
target_link_libraries(host_placement_test PRIVATE Mirl::host-support GTest::gtest GTest::gtest_main)
gtest_discover_tests(host_placement_test DISCOVERY_TIMEOUT 60)

add_executable(host_scancache_test ${CMAKE_CURRENT_LIST_DIR}/host_scancache_test.cpp)
target_link_libraries(host_scancache_test PRIVATE Mirl::host-support GTest::gtest GTest::gtest_main)
# The cache is internal to host-support: its test reaches in.
target_include_directories(host_scancache_test PRIVATE ${PROJECT_SOURCE_DIR})
gtest_discover_tests(host_scancache_test DISCOVERY_TIMEOUT 60)

add_executable(host_error_test ${CMAKE_CURRENT_LIST_DIR}/host_error_test.cpp)
target_link_libraries(host_error_test PRIVATE Mirl::host-support GTest::gtest GTest::gtest_main)
gtest_discover_tests(host_error_test DISCOVERY_TIMEOUT 60)

add_executable(host_childprocess_test ${CMAKE_CURRENT_LIST_DIR}/host_childprocess_test.cpp)
target_link_libraries(host_childprocess_test PRIVATE Mirl::host-support GTest::gtest
                      GTest::gtest_main)
gtest_discover_tests(host_childprocess_test DISCOVERY_TIMEOUT 60)

add_executable(host_loader_test ${CMAKE_CURRENT_LIST_DIR}/host_loader_test.cpp)
target_link_libraries(host_loader_test PRIVATE Mirl::host-support GTest::gtest GTest::gtest_main)
target_compile_definitions(host_loader_test PRIVATE HOST_FAKE_DIR="${host_fake_dir}")
add_dependencies(host_loader_test host_fake_plugins host_fake_noentry)
gtest_discover_tests(host_loader_test DISCOVERY_TIMEOUT 60)

# The program end to end.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HOST_TEST_SNDFILE IMPORTED_TARGET sndfile)
find_package(nlohmann_json CONFIG REQUIRED)
add_executable(host_cli_test ${CMAKE_CURRENT_LIST_DIR}/host_cli_test.cpp)
target_include_directories(host_cli_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_cli_test PRIVATE PkgConfig::HOST_TEST_SNDFILE
                      nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main)
target_compile_definitions(host_cli_test PRIVATE
    MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
    MIRL_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:mirl-test-plugin>"
    HOST_FAKE_DIR="${host_fake_dir}" HOST_ABSURD_DIR="${host_absurd_dir}"
    HOST_BAD_DIR="${host_bad_dir}" HOST_LOGGED_DIR="${host_logged_dir}"
    HOST_LINGER_DIR="${host_linger_dir}" HOST_DAEMON_DIR="${host_daemon_dir}")
add_dependencies(host_cli_test mirl-host mirl-test-plugin host_fake_plugins host_fake_noentry
                 host_fake_empty host_fake_absurd host_bad_crash host_bad_hang host_bad_exit
                 host_bad_interrupt host_bad_linger host_bad_daemon host_fake_logged)
gtest_discover_tests(host_cli_test DISCOVERY_TIMEOUT 60)

add_executable(host_multirun_test ${CMAKE_CURRENT_LIST_DIR}/host_multirun_test.cpp)
target_include_directories(host_multirun_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_multirun_test PRIVATE mirl-host-support nlohmann_json::nlohmann_json
                      GTest::gtest GTest::gtest_main)
target_compile_definitions(host_multirun_test PRIVATE
    MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
    MIRL_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:mirl-test-plugin>")
add_dependencies(host_multirun_test mirl-host mirl-test-plugin)
gtest_discover_tests(host_multirun_test DISCOVERY_TIMEOUT 60)

add_executable(host_audio_test ${CMAKE_CURRENT_LIST_DIR}/host_audio_test.cpp)
target_link_libraries(host_audio_test PRIVATE mirl-host-core PkgConfig::HOST_TEST_SNDFILE GTest::gtest
                      GTest::gtest_main)
gtest_discover_tests(host_audio_test DISCOVERY_TIMEOUT 60)

# The whole road under valgrind: the frequency-domain variant (FFT, spectra, every output),
# two channels, JSON and a plot. Any memory error or definite leak fails it.
find_program(MIRL_VALGRIND valgrind)
if(MIRL_VALGRIND)
    add_test(NAME host.RunUnderValgrind
        COMMAND ${MIRL_VALGRIND} -q --leak-check=full --errors-for-leak-kinds=definite
                --error-exitcode=9 $<TARGET_FILE:mirl-host> run mirl-test-plugin-freq
                --signal noise --duration 2 --channels 2 --format json
                -o ${CMAKE_CURRENT_BINARY_DIR}/host-valgrind.json
                --plot ${CMAKE_CURRENT_BINARY_DIR}/host-valgrind.png)
    set_tests_properties(host.RunUnderValgrind PROPERTIES LABELS valgrind
        ENVIRONMENT "MIRL_PATH=$<TARGET_FILE_DIR:mirl-test-plugin>;\
XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/host-valgrind-cache")
endif()

# mirl-host's output files and its run's bounds: exact bytes of every format, refused and
# surviving paths, memory, channels. A mono fake plugin sits in a directory of its own.
set(host_mono_dir ${CMAKE_CURRENT_BINARY_DIR}/host-fake-mono)
add_library(host_fake_mono MODULE ${CMAKE_CURRENT_LIST_DIR}/host_fake_plugins.c)
target_include_directories(host_fake_mono PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(host_fake_mono PRIVATE HOST_FAKE_MONO)
set_target_properties(host_fake_mono PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${host_mono_dir})
add_executable(host_output_test ${CMAKE_CURRENT_LIST_DIR}/host_output_test.cpp)
target_include_directories(host_output_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_output_test PRIVATE mirl-host-core GTest::gtest GTest::gtest_main)
target_compile_definitions(host_output_test PRIVATE
    MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
    MIRL_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:mirl-test-plugin>"
    HOST_MONO_DIR="${host_mono_dir}")
add_dependencies(host_output_test mirl-host mirl-test-plugin host_fake_mono)
gtest_discover_tests(host_output_test DISCOVERY_TIMEOUT 60)

# Output files under attack: refusals, signals, crashes and exits, with a plugin that ends the
# process on cue, in a directory of its own.
set(output_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/output-fixture)
add_library(host_output_fixture MODULE ${CMAKE_CURRENT_LIST_DIR}/host_output_fixture.c)
target_include_directories(host_output_fixture PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(host_output_fixture PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                      ${output_fixture_dir})
add_executable(host_atomic_output_test ${CMAKE_CURRENT_LIST_DIR}/host_atomic_output_test.cpp)
target_include_directories(host_atomic_output_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_atomic_output_test PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(host_atomic_output_test PRIVATE
    MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
    MIRL_VALIDATE_BINARY="$<TARGET_FILE:mirl-validate>"
    MIRL_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:mirl-test-plugin>"
    OUTPUT_FIXTURE_DIR="${output_fixture_dir}")
add_dependencies(host_atomic_output_test mirl-host mirl-validate mirl-test-plugin
                 host_output_fixture)
gtest_discover_tests(host_atomic_output_test DISCOVERY_TIMEOUT 60)

# mirl-host conform against mirl-host's own output and each classic host mistake.
add_executable(host_conform_test ${CMAKE_CURRENT_LIST_DIR}/host_conform_test.cpp)
target_include_directories(host_conform_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_conform_test PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(host_conform_test PRIVATE
    MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
    MIRL_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:mirl-test-plugin>")
add_dependencies(host_conform_test mirl-host mirl-test-plugin)
gtest_discover_tests(host_conform_test DISCOVERY_TIMEOUT 60)

# Both variants at eight configurations on the reference input, checked by conform and
# compared with the files kept in tests/golden/ (tests/golden/check.sh --regenerate rewrites them).
add_test(NAME host.GoldenOutputs
    COMMAND ${PROJECT_SOURCE_DIR}/tests/golden/check.sh $<TARGET_FILE:mirl-host>
            $<TARGET_FILE_DIR:mirl-test-plugin>)

# mirl-host batch, with a fixture plugin that crashes, hangs or waits on cue.
set(batch_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/batch-fixture)
add_library(host_batch_fixture MODULE ${CMAKE_CURRENT_LIST_DIR}/host_batch_fixture.c)
target_include_directories(host_batch_fixture PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(host_batch_fixture PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                      ${batch_fixture_dir})
add_executable(host_batch_test ${CMAKE_CURRENT_LIST_DIR}/host_batch_test.cpp)
target_include_directories(host_batch_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_batch_test PRIVATE mirl-host-core PkgConfig::HOST_TEST_SNDFILE
                      GTest::gtest GTest::gtest_main)
target_compile_definitions(host_batch_test PRIVATE
    MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
    MIRL_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:mirl-test-plugin>"
    BATCH_FIXTURE_DIR="${batch_fixture_dir}")
add_dependencies(host_batch_test mirl-host mirl-test-plugin host_batch_fixture)
gtest_discover_tests(host_batch_test DISCOVERY_TIMEOUT 60)

# The job-array template on a real single-node Slurm cluster started by the test; skipped
# (exit 77) with the reason where the daemons cannot run.
add_test(NAME host.BatchOnSlurmArray
    COMMAND ${PROJECT_SOURCE_DIR}/tests/slurm/slurm_batch_test.sh $<TARGET_FILE:mirl-host>
            $<TARGET_FILE_DIR:mirl-test-plugin> ${PROJECT_SOURCE_DIR}/scripts/slurm/mirl-batch.sbatch)
set_tests_properties(host.BatchOnSlurmArray PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                     LABELS slurm)

# The job-array template's mapping of array tasks onto shards, with a stand-in for mirl-host.
add_test(NAME host.BatchSbatchShards
    COMMAND ${PROJECT_SOURCE_DIR}/tests/slurm/sbatch_shards_test.sh
            ${PROJECT_SOURCE_DIR}/scripts/slurm/mirl-batch.sbatch)

# The corpus store, on real SQLite files; through the library and through mirl-host store.
find_package(SQLite3 REQUIRED)
add_executable(host_store_test ${CMAKE_CURRENT_LIST_DIR}/host_store_test.cpp)
target_include_directories(host_store_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_store_test PRIVATE mirl-corpus-store SQLite::SQLite3 GTest::gtest
                      GTest::gtest_main)
target_compile_definitions(host_store_test PRIVATE MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>")
add_dependencies(host_store_test mirl-host)
gtest_discover_tests(host_store_test DISCOVERY_TIMEOUT 60)

# batch --store through the program: crashes, hangs, kills and shards.
add_executable(host_batch_store_test ${CMAKE_CURRENT_LIST_DIR}/host_batch_store_test.cpp)
target_include_directories(host_batch_store_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_batch_store_test PRIVATE PkgConfig::HOST_TEST_SNDFILE SQLite::SQLite3
                      GTest::gtest GTest::gtest_main)
target_compile_definitions(host_batch_store_test PRIVATE
    MIRL_HOST_BINARY="$<TARGET_FILE:mirl-host>"
    MIRL_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:mirl-test-plugin>"
    BATCH_FIXTURE_DIR="${batch_fixture_dir}")
add_dependencies(host_batch_store_test mirl-host mirl-test-plugin host_batch_fixture)
gtest_discover_tests(host_batch_store_test DISCOVERY_TIMEOUT 60)

# A host project outside this tree, configured and built against the SDK and host-support
# installed into a temporary prefix, running the test plugin.
add_test(NAME host.FindPackage
    COMMAND ${CMAKE_COMMAND}
            -DMIRL_BUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/find-host-support
            -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/find-host-support
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DSANITIZE=${MIRL_SANITIZE}
            -DPLUGIN=$<TARGET_FILE:mirl-test-plugin>:mirl-test-plugin
            -P ${CMAKE_CURRENT_LIST_DIR}/find-host-support/run.cmake)
set_tests_properties(host.FindPackage PROPERTIES TIMEOUT 300)
