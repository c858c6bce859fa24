# Installs the SDK and the host-support library from MIRL_BUILD_DIR into a fresh prefix under
# WORK_DIR, then configures, builds and runs the host project in SOURCE_DIR against it, on the
# plugin PLUGIN (LIBRARY:IDENTIFIER).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGV}")
    endif()
endfunction()

run(${CMAKE_COMMAND} --install ${MIRL_BUILD_DIR} --component sdk --prefix ${prefix})
run(${CMAKE_COMMAND} --install ${MIRL_BUILD_DIR} --component host --prefix ${prefix})

# The installed headers are the public ones, and none of them needs JSON.
file(GLOB_RECURSE headers ${prefix}/include/mirl/host/*.h)
foreach(header ${headers})
    file(STRINGS ${header} json REGEX "nlohmann")
    if(json)
        message(FATAL_ERROR "${header} mentions nlohmann/json")
    endif()
endforeach()
foreach(internal ScopedInstance.h ScanCache.h SummaryJson.h)
    if(EXISTS ${prefix}/include/mirl/host/lib/${internal})
        message(FATAL_ERROR "the internal ${internal} was installed")
    endif()
endforeach()

set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/tiny-host ${PLUGIN})
