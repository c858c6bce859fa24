# Installs the SDK from MIRL_BUILD_DIR into a fresh prefix under WORK_DIR, then configures,
# builds and runs the plugin project in SOURCE_DIR against it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGV}")
    endif()
endfunction()

run(${CMAKE_COMMAND} --install ${MIRL_BUILD_DIR} --component sdk --prefix ${prefix})

set(flags "")
if(SANITIZE)
    # The installed library was built with these; its consumers must link their runtimes.
    set(flags "-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
    "-DCMAKE_MODULE_LINKER_FLAGS=${flags}"
    -DMIRL_SANITIZE=${SANITIZE})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/tiny-check)

if(EXISTS ${prefix}/include/mirl/adapter/PluginAdapterImpl.h)
    message(FATAL_ERROR "the internal PluginAdapterImpl.h was installed")
endif()
