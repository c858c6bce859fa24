# Installs the SDK for plugin authors outside this tree: the static library, the public
# headers under include/mirl (keeping plugin-model/ and adapter/, so the same #include lines
# work), and the CMake package MirlSDK with its target Mirl::sdk:
#
#   find_package(MirlSDK 2 REQUIRED)
#   mirl_add_plugin(my-plugin plugin.cpp)
#
# and, when the tools are built, mirl-validate as the imported executable Mirl::validate.
#
# Everything here belongs to the install component "sdk", so that
# `cmake --install <build> --component sdk` installs the SDK alone.

include(CMakePackageConfigHelpers)

set(MIRL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/MirlSDK CACHE STRING
    "Where the MirlSDK package configuration is installed, relative to the prefix")

set_target_properties(mirl-sdk PROPERTIES EXPORT_NAME sdk)

install(TARGETS mirl-sdk EXPORT MirlSDKTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)

install(FILES
    plugin-model/RealTime.h
    plugin-model/PluginBase.h
    plugin-model/Plugin.h
    plugin-model/FFT.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mirl/plugin-model COMPONENT sdk)
# PluginAdapterImpl.h is internal and stays behind.
install(FILES
    adapter/mirl.h
    adapter/PluginAdapter.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mirl/adapter COMPONENT sdk)

install(EXPORT MirlSDKTargets
    NAMESPACE Mirl::
    FILE MirlSDKTargets.cmake
    DESTINATION ${MIRL_INSTALL_CMAKEDIR} COMPONENT sdk)

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/MirlSDKConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/MirlSDKConfig.cmake
    INSTALL_DESTINATION ${MIRL_INSTALL_CMAKEDIR})
# The flat interface is what binds hosts and plugins: a new major version breaks it.
write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/MirlSDKConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/MirlSDKConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/MirlSDKConfigVersion.cmake
    ${CMAKE_CURRENT_LIST_DIR}/MirlPlugin.cmake
    ${CMAKE_CURRENT_LIST_DIR}/mirl-plugin.map
    DESTINATION ${MIRL_INSTALL_CMAKEDIR} COMPONENT sdk)
