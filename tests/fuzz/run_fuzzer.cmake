# Runs a libFuzzer program for a fixed number of inputs from seed 1: WORK_DIR (emptied first)
# takes the inputs it finds, SEED_DIR is read only. A finding is written to WORK_DIR and fails
# the test.
#
# The same run every time: addresses are compared inside the adapter's maps, and libFuzzer
# learns from compared values, so address randomisation is switched off where the system
# allows it; the corpus is never reread on a timer.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(fixed_addresses)
find_program(SETARCH setarch)
if(SETARCH)
    execute_process(COMMAND ${SETARCH} -R true RESULT_VARIABLE setarch_status
                    OUTPUT_QUIET ERROR_QUIET)
    if(setarch_status EQUAL 0)
        set(fixed_addresses ${SETARCH} -R)
    endif()
endif()
if(NOT fixed_addresses)
    message(STATUS "setarch -R not available: the run may differ from run to run")
endif()
execute_process(
    COMMAND ${fixed_addresses} ${FUZZER} -seed=1 -runs=${RUNS} -reload=0 -max_len=4096
            -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${WORK_DIR}/
            ${WORK_DIR} ${SEED_DIR}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${status}); the input is in ${WORK_DIR}")
endif()
