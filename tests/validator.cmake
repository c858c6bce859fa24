# Tests of mirl-validate: one broken fixture plugin per fault that a check must catch, the
# isolation of crashes and hangs, the reports, and a clean validation of the test plugin at the
# highest strictness (the step that proves the test plugin in CI).

if(NOT TARGET mirl-validate)
    return()
endif()

# fixture.c built once per fault; "good" defines none and must pass everything.
set(mirl_fixture_faults
    good null-name api-version-1 crash-in-process hang-in-process nan-output
    wrong-value-count missing-timestamp leak-in-process extra-export default-out-of-range
    denormal-slow unknown-sample-type loud-missing-timestamp huge-value-count
    forks-helper floods-output leak-in-entry shared-scratch allocates-forever)
set(mirl_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/validator-fixtures)
set(mirl_fixture_map ${CMAKE_CURRENT_LIST_DIR}/validator-fixtures/fixture.map)
set(mirl_fixture_targets)
foreach(fault IN LISTS mirl_fixture_faults)
    set(target mirl-validator-fixture-${fault})
    add_library(${target} MODULE ${CMAKE_CURRENT_LIST_DIR}/validator-fixtures/fixture.c)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    string(TOUPPER "FAULT_${fault}" macro)
    string(REPLACE "-" "_" macro "${macro}")
    target_compile_definitions(${target} PRIVATE ${macro} FIXTURE_ID="fixture-${fault}")
    target_link_libraries(${target} PRIVATE m)
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        OUTPUT_NAME fixture-${fault}
        LIBRARY_OUTPUT_DIRECTORY ${mirl_fixture_dir}
        C_VISIBILITY_PRESET hidden)
    # The extra-export fixture keeps its stray symbol visible; the others export the entry
    # point alone, as a plugin should.
    if(NOT fault STREQUAL "extra-export")
        set_target_properties(${target} PROPERTIES LINK_DEPENDS ${mirl_fixture_map})
        target_link_options(${target} PRIVATE "LINKER:--version-script=${mirl_fixture_map}")
    endif()
    list(APPEND mirl_fixture_targets ${target})
endforeach()

add_executable(validator_test
    ${CMAKE_CURRENT_LIST_DIR}/validator_fixtures_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/validator_units_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/validator_test_main.cpp)
target_link_libraries(validator_test PRIVATE Mirl::validate-core nlohmann_json::nlohmann_json
    GTest::gtest)
add_dependencies(validator_test mirl-validate mirl-test-plugin ${mirl_fixture_targets})
target_compile_definitions(validator_test PRIVATE
    MIRL_VALIDATE_PATH="$<TARGET_FILE:mirl-validate>"
    MIRL_FIXTURE_DIR="${mirl_fixture_dir}"
    MIRL_TEST_PLUGIN_PATH="$<TARGET_FILE:mirl-test-plugin>")
gtest_discover_tests(validator_test TEST_PREFIX "validator." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)

# What a plugin author's CI runs: every test at the highest strictness; any failure, crash or
# timeout makes the exit status 1.
add_test(NAME validator.TestPluginStrict
    COMMAND mirl-validate $<TARGET_FILE:mirl-test-plugin> --strictness 10 --seed 20261220)
set_tests_properties(validator.TestPluginStrict PROPERTIES TIMEOUT 300)
