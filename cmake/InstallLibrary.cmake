# The library as others use it: `find_package(TessavinBundle)` then link
# TessavinBundle::tessavinbundle (or TessavinBundle::tessavinbundle-totp for a child that only
# needs the one-time codes).
include(CMakePackageConfigHelpers)

set(TESSAVINBUNDLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TessavinBundle)

install(TARGETS tessavinbundle tessavinbundle-totp
  EXPORT TessavinBundleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessavinbundle)

# Every header of the library, in the layout the sources use (bundle/view.h, core/json.h, ...).
# The demo's own windows (shell/) are not part of it, nor are the file channel's parts
# (files/channel/), whose headers need Boost's.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessavinbundle COMPONENT Development
  FILES_MATCHING PATTERN "*.h"
  PATTERN "shell" EXCLUDE
  REGEX "/files/channel$" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/src/generated/core/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessavinbundle/core COMPONENT Development)

install(EXPORT TessavinBundleTargets
  NAMESPACE TessavinBundle::
  DESTINATION ${TESSAVINBUNDLE_CMAKE_DIR} COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TessavinBundleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TessavinBundleConfig.cmake
  INSTALL_DESTINATION ${TESSAVINBUNDLE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TessavinBundleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TessavinBundleConfig.cmake
              ${PROJECT_BINARY_DIR}/TessavinBundleConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/TessavinBundleAppVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/TessavinBundleAppSettings.cmake
  DESTINATION ${TESSAVINBUNDLE_CMAKE_DIR} COMPONENT Development)

# The signing tool: a maker needs it from the first release on (scripts/new-app makes each new
# project's key pair with it).
install(TARGETS tessavinbundle-sign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Development)
