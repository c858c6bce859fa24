# Every code block of the pages below runs as written: tests/docs/run_doc_blocks.py installs
# this build into a scratch prefix and runs each page's blocks in order, as a reader would.
# Only in the plain build: a sanitizer build's libraries need its runtimes in every project a
# page builds.
if(MIRL_SANITIZE)
    return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
    message(FATAL_ERROR "python3 not found: apt-get install python3")
endif()

set(mirl_doc_pages
    docs/batch.md
    docs/host-authors.md
    docs/plugin-authors.md
    docs/report.md
    docs/testing.md)
foreach(page IN LISTS mirl_doc_pages)
    string(REGEX REPLACE "^docs/|\\.md$" "" test_name "${page}")
    string(REPLACE "/" "." test_name "${test_name}")
    set(name ${test_name})
    add_test(NAME docs.${test_name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/docs/run_doc_blocks.py
                     ${PROJECT_SOURCE_DIR}/${page} --build ${PROJECT_BINARY_DIR}
                     --source ${PROJECT_SOURCE_DIR}
                     --work ${CMAKE_CURRENT_BINARY_DIR}/docs/${name})
    set_tests_properties(docs.${test_name} PROPERTIES LABELS docs TIMEOUT 600)
endforeach()
