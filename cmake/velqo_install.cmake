# The installed C++ package: public headers, the static libraries and a CMake
# package exporting velqo::core and velqo::sim, so that a project outside the
# tree writes find_package(velqo CONFIG REQUIRED). Included by the top-level
# CMakeLists when VELQO_INSTALL is on.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_velqo_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velqo)

# Whole include trees, so that a new public header needs no entry here; the
# generated version header joins the core's.
install(DIRECTORY
          ${PROJECT_SOURCE_DIR}/src/core/velqo_core/include/
          ${PROJECT_BINARY_DIR}/src/core/velqo_core/generated/
          ${PROJECT_SOURCE_DIR}/src/orchestration/velqo_sim/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS velqo_core velqo_sim
        EXPORT velqoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT velqoTargets
        NAMESPACE velqo::
        DESTINATION ${_velqo_package_dir})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/velqoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velqoConfig.cmake
  INSTALL_DESTINATION ${_velqo_package_dir})
# A request for version X.Y accepts any installed X.Z at or above it.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/velqoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
          ${PROJECT_BINARY_DIR}/velqoConfig.cmake
          ${PROJECT_BINARY_DIR}/velqoConfigVersion.cmake
        DESTINATION ${_velqo_package_dir})
