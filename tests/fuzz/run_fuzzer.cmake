# Runs a libFuzzer program for a fixed number of inputs from seed 1: WORK_DIR (emptied first)
# takes the inputs it finds, SEED_DIR is read only. A finding is written to WORK_DIR and fails
# the test.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
    COMMAND ${FUZZER} -seed=1 -runs=${RUNS} -max_len=4096 -timeout=60 -rss_limit_mb=2048
            -print_final_stats=1 -artifact_prefix=${WORK_DIR}/ ${WORK_DIR} ${SEED_DIR}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${status}); the input is in ${WORK_DIR}")
endif()
