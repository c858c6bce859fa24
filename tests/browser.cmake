# The report pages in headless Chromium (tests/browser/, pytest on Debian's interpreter with
# python3-selenium). Only in a normal build: what they check is the page, which no sanitizer
# changes, and a browser under a sanitizer's preload would not start. Skipped (status 77) with
# the reason where Chromium cannot start. Screenshots go to browser/ in the build tree.
if(NOT TARGET mirl-host OR NOT TARGET mirl-examples OR MIRL_SANITIZE)
    return()
endif()
find_program(MIRL_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MIRL_SYSTEM_PYTHON3)
    return()
endif()
add_test(NAME browser.report
    COMMAND ${MIRL_SYSTEM_PYTHON3} -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_LIST_DIR}/browser)
set_tests_properties(browser.report PROPERTIES
    ENVIRONMENT "MIRL_HOST=$<TARGET_FILE:mirl-host>;MIRL_EXAMPLES_DIR=$<TARGET_FILE_DIR:mirl-examples>;MIRL_BATCH_FIXTURE_DIR=$<TARGET_FILE_DIR:host_batch_fixture>;MIRL_BROWSER_OUT=${CMAKE_BINARY_DIR}/browser;XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/browser-cache"
    SKIP_RETURN_CODE 77
    TIMEOUT 600
    LABELS browser)
