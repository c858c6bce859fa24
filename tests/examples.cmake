# The example plugins: each class on generated signals with known answers, framed as
# mirl-host frames audio.

foreach(example onsets pitch chroma)
    add_executable(examples_${example}_test ${CMAKE_CURRENT_LIST_DIR}/examples_${example}_test.cpp)
    target_link_libraries(examples_${example}_test PRIVATE mirl-examples-classes
                          GTest::gtest GTest::gtest_main)
    gtest_discover_tests(examples_${example}_test DISCOVERY_TIMEOUT 60)
endforeach()
