# mirl_add_plugin(NAME SOURCES...): a plugin library as hosts expect it. A module named NAME.so
# (no "lib" prefix, so hosts and MIRL_PATH find it by the plugin's own name), linked with
# Mirl::sdk, compiled with hidden visibility and linked with a version script so that only
# mirlGetPluginDescriptor is exported: anything else exported would clash with the host's or
# another plugin's symbols, and the validator refuses it.

set(_mirl_plugin_map "${CMAKE_CURRENT_LIST_DIR}/mirl-plugin.map")

function(mirl_add_plugin name)
    if(NOT ARGN)
        message(FATAL_ERROR "mirl_add_plugin(${name}): no sources given")
    endif()
    add_library(${name} MODULE ${ARGN})
    target_link_libraries(${name} PRIVATE Mirl::sdk)
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LINK_DEPENDS "${_mirl_plugin_map}")
    target_link_options(${name} PRIVATE
        "LINKER:--version-script=${_mirl_plugin_map}" "LINKER:--no-undefined")
endfunction()
