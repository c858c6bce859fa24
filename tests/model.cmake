# Tests of the plugin model: time values and their text forms, the plugin defaults, the FFT,
# and that every public plugin-model header compiles when included first and alone.

foreach(unit realtime realtime_text plugin fft)
    add_executable(${unit}_test ${CMAKE_CURRENT_LIST_DIR}/${unit}_test.cpp)
    target_link_libraries(${unit}_test PRIVATE Mirl::sdk GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${unit}_test DISCOVERY_TIMEOUT 60)
endforeach()

find_package(Threads REQUIRED)
target_link_libraries(fft_test PRIVATE Threads::Threads)
target_compile_options(fft_test PRIVATE ${mirl_library_optimisation})

# Its own program: it replaces malloc and operator new to count every heap request.
add_executable(fft_alloc_test ${CMAKE_CURRENT_LIST_DIR}/fft_alloc_test.cpp)
target_link_libraries(fft_alloc_test PRIVATE Mirl::sdk GTest::gtest GTest::gtest_main)
gtest_discover_tests(fft_alloc_test DISCOVERY_TIMEOUT 60)

# Eight threads on a fresh process racing to build the same twiddle tables; also run in the
# ThreadSanitizer build (label "threads").
add_executable(fft_threads_test ${CMAKE_CURRENT_LIST_DIR}/fft_threads_test.cpp)
target_link_libraries(fft_threads_test PRIVATE Mirl::sdk GTest::gtest GTest::gtest_main
                      Threads::Threads)
target_compile_options(fft_threads_test PRIVATE ${mirl_library_optimisation})
gtest_discover_tests(fft_threads_test TEST_PREFIX model. DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS threads)

# The test's own reference transform must not be contracted into multiply-adds either, or a
# build with -march=native would compare against different bits.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fft_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fft_threads_test.cpp PROPERTIES
    COMPILE_OPTIONS "-ffp-contract=off")

# The same checks against a copy of the FFT built for this machine's full instruction set (fused
# multiply-adds where it has them) without the SDK's -ffp-contract=off: FFT.cpp itself must keep
# the transform's bits.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-march=native MIRL_HAVE_MARCH_NATIVE)
if(MIRL_HAVE_MARCH_NATIVE)
    set(mirl_native_fft ${CMAKE_CURRENT_BINARY_DIR}/fft_native.cpp)
    file(GENERATE OUTPUT ${mirl_native_fft} CONTENT
        "#include \"${PROJECT_SOURCE_DIR}/plugin-model/FFT.cpp\"\n")
    add_executable(fft_native_test ${CMAKE_CURRENT_LIST_DIR}/fft_test.cpp ${mirl_native_fft})
    # At the level the SDK's own copy takes in a sanitizer build (the top CMakeLists.txt).
    if(MIRL_SANITIZE)
        set_source_files_properties(${mirl_native_fft} PROPERTIES COMPILE_OPTIONS -Og)
    endif()
    target_compile_options(fft_native_test PRIVATE -march=native ${mirl_library_optimisation})
    target_include_directories(fft_native_test PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(fft_native_test PRIVATE GTest::gtest GTest::gtest_main
                          Threads::Threads)
    gtest_discover_tests(fft_native_test TEST_PREFIX native. DISCOVERY_TIMEOUT 60)
endif()

# The same with each compiler a plugin author may use, outside this build and its options.
# Only in the normal build: the check builds its own uninstrumented program, so a sanitizer
# build would repeat the same work and see nothing more.
if(NOT MIRL_SANITIZE)
    foreach(compiler g++ clang++)
        add_test(NAME model.FFTContractOff.${compiler}
            COMMAND ${CMAKE_CURRENT_LIST_DIR}/fft-contract-check.sh ${compiler}
                    ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/fft-contract-${compiler})
        set_tests_properties(model.FFTContractOff.${compiler} PROPERTIES SKIP_RETURN_CODE 77)
    endforeach()
endif()

# One translation unit per public header that includes it before anything else; building them
# is the check, the test only proves that the program links and runs.
set(mirl_header_sources)
foreach(header RealTime PluginBase Plugin FFT)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/header_${header}.cpp)
    file(GENERATE OUTPUT ${source} CONTENT
        "#include \"plugin-model/${header}.h\"\n#include \"plugin-model/${header}.h\"\n")
    list(APPEND mirl_header_sources ${source})
endforeach()
set(source ${CMAKE_CURRENT_BINARY_DIR}/header_main.cpp)
file(GENERATE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
add_executable(model_headers_test ${mirl_header_sources} ${source})
target_include_directories(model_headers_test PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME model.HeadersSelfContained COMMAND model_headers_test)
