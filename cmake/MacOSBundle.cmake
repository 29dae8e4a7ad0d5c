# The demo as a macOS application bundle:
#
#   tessavinbundle-demo.app/Contents/Info.plist            from cmake/macos/Info.plist.in
#   tessavinbundle-demo.app/Contents/MacOS/tessavinbundle-demo
#   tessavinbundle-demo.app/Contents/Resources/pictures/   the demo's artwork
#   tessavinbundle-demo.app/Contents/Resources/compiled/macos/
#       tessavinbundleweb, application.json, www/          the shipped child, inside the bundle
#
# The host finds Contents/Resources from Contents/MacOS (src/platform/folders_macos.cpp). With
# TESSAVINBUNDLE_MACOS_BUNDLE=OFF the demo is a plain executable that finds bin/resources beside
# itself, as on Linux.
#
# Only a Mac builds the bundle. On any other system the same resource rules run in the install
# component "MacOSBundleLayout" (left out of every install that does not name it), with this
# system's demo and child standing in for the Mac's, so that tests/macos can check the layout:
#   cmake --install build --component MacOSBundleLayout --prefix <folder>
# tests/macos/darwin also takes the Mac branch itself, in a project of its own configured with
# -DCMAKE_SYSTEM_NAME=Darwin.

# The repository's root, also when a check includes this file from a project of its own.
get_filename_component(TESSAVINBUNDLE_BUNDLE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(TESSAVINBUNDLE_DEMO_BUNDLE tessavinbundle-demo.app)
set(TESSAVINBUNDLE_DEMO_BUNDLE_RESOURCES ${TESSAVINBUNDLE_DEMO_BUNDLE}/Contents/Resources)
# The child lives where the host looks for the shipped child: compiled/<platform key>.
set(TESSAVINBUNDLE_DEMO_BUNDLE_CHILD ${TESSAVINBUNDLE_DEMO_BUNDLE_RESOURCES}/compiled/macos)

# What Info.plist says: CMake fills the template from the target properties of these names (and,
# for a property that is not set, from variables of the same names, which the layout check uses).
set(MACOSX_BUNDLE_EXECUTABLE_NAME tessavinbundle-demo)
set(MACOSX_BUNDLE_BUNDLE_NAME "TessavinBundle Demo")
set(MACOSX_BUNDLE_GUI_IDENTIFIER com.tessavinbundle.demo)
# The release and the build number (CFBundleVersion), as `tessavinbundle-demo --version` prints them.
set(MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
set(MACOSX_BUNDLE_BUNDLE_VERSION ${TESSAVINBUNDLE_BUILD_NUMBER})
set(MACOSX_BUNDLE_INFO_STRING "TessavinBundle Demo ${PROJECT_VERSION} (${TESSAVINBUNDLE_BUILD_NUMBER})")
set(MACOSX_BUNDLE_COPYRIGHT "TessavinBundle developers")
set(TESSAVINBUNDLE_DEMO_INFO_PLIST ${TESSAVINBUNDLE_BUNDLE_SOURCE}/cmake/macos/Info.plist.in)

if(APPLE)
  option(TESSAVINBUNDLE_MACOS_BUNDLE "Build the demo as an application bundle" ON)
  # Off where Qt's macdeployqt is not at hand (a configure check on another system, a Qt from a
  # package manager that the bundle may use in place).
  option(TESSAVINBUNDLE_MACOS_DEPLOY_QT "Copy Qt's frameworks and plug-ins into the installed bundle" ON)
else()
  set(TESSAVINBUNDLE_MACOS_BUNDLE OFF)
endif()

# The bundle's resources: the same files that bin/resources holds for a plain build.
# component: the install component; ARGN: more install() options.
function(tessavinbundle_demo_bundle_resources component)
  install(DIRECTORY ${TESSAVINBUNDLE_BUNDLE_SOURCE}/resources/pictures
    DESTINATION ${TESSAVINBUNDLE_DEMO_BUNDLE_RESOURCES} COMPONENT ${component} ${ARGN})
  install(PROGRAMS $<TARGET_FILE:tessavinbundleweb>
    DESTINATION ${TESSAVINBUNDLE_DEMO_BUNDLE_CHILD} COMPONENT ${component} ${ARGN})
  install(FILES ${TESSAVINBUNDLE_BUNDLE_SOURCE}/child/application.json
    DESTINATION ${TESSAVINBUNDLE_DEMO_BUNDLE_CHILD} COMPONENT ${component} ${ARGN})
  install(DIRECTORY ${TESSAVINBUNDLE_BUNDLE_SOURCE}/child/www
    DESTINATION ${TESSAVINBUNDLE_DEMO_BUNDLE_CHILD} COMPONENT ${component} ${ARGN})
  install(FILES ${TESSAVINBUNDLE_BUNDLE_SOURCE}/kits/js/tessavinbundle-client.js
    DESTINATION ${TESSAVINBUNDLE_DEMO_BUNDLE_CHILD}/www COMPONENT ${component} ${ARGN})
endfunction()

if(TESSAVINBUNDLE_MACOS_BUNDLE)
  set_target_properties(tessavinbundle-demo PROPERTIES
    MACOSX_BUNDLE TRUE
    MACOSX_BUNDLE_INFO_PLIST ${TESSAVINBUNDLE_DEMO_INFO_PLIST}
    MACOSX_BUNDLE_BUNDLE_NAME "${MACOSX_BUNDLE_BUNDLE_NAME}"
    MACOSX_BUNDLE_GUI_IDENTIFIER ${MACOSX_BUNDLE_GUI_IDENTIFIER}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${MACOSX_BUNDLE_SHORT_VERSION_STRING}
    MACOSX_BUNDLE_BUNDLE_VERSION ${MACOSX_BUNDLE_BUNDLE_VERSION}
    MACOSX_BUNDLE_INFO_STRING "${MACOSX_BUNDLE_INFO_STRING}"
    MACOSX_BUNDLE_COPYRIGHT "${MACOSX_BUNDLE_COPYRIGHT}")

  # In the build tree the bundle gets what bin/resources holds (the artwork and the child built
  # into it), again on every build, so that a changed child or page reaches the bundle too.
  add_custom_target(tessavinbundle-demo-bundle-resources ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources
            $<TARGET_BUNDLE_CONTENT_DIR:tessavinbundle-demo>/Resources
    COMMENT "Copying the resources into the demo's bundle")
  add_dependencies(tessavinbundle-demo-bundle-resources tessavinbundle-demo tessavinbundleweb)

  # cmake --install: the bundle at the top of the prefix, its resources inside it, and the Qt
  # frameworks and plug-ins it needs copied in by Qt's deployment script (macdeployqt).
  install(TARGETS tessavinbundle-demo BUNDLE DESTINATION . COMPONENT Demo)
  tessavinbundle_demo_bundle_resources(Demo)
  if(TESSAVINBUNDLE_MACOS_DEPLOY_QT)
    qt_generate_deploy_app_script(TARGET tessavinbundle-demo FILENAME_VARIABLE demo_deploy_script)
    install(SCRIPT ${demo_deploy_script} COMPONENT Demo)
  endif()

  # bash scripts/package on a Mac: a disk image with the bundle.
  set(CPACK_GENERATOR DragNDrop)
  set(CPACK_PACKAGE_NAME tessavinbundle-demo)
  set(CPACK_PACKAGE_VENDOR "TessavinBundle")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DIRECTORY ${TESSAVINBUNDLE_BUNDLE_SOURCE}/dist)
  set(CPACK_COMPONENTS_ALL Demo)
  include(CPack)
else()
  # The layout check: Info.plist filled in as CMake fills it for the bundle, this system's demo
  # in Contents/MacOS, and the same resource rules.
  configure_file(${TESSAVINBUNDLE_DEMO_INFO_PLIST} ${PROJECT_BINARY_DIR}/macos-bundle/Info.plist)
  install(FILES ${PROJECT_BINARY_DIR}/macos-bundle/Info.plist
    DESTINATION ${TESSAVINBUNDLE_DEMO_BUNDLE}/Contents COMPONENT MacOSBundleLayout EXCLUDE_FROM_ALL)
  install(PROGRAMS $<TARGET_FILE:tessavinbundle-demo>
    DESTINATION ${TESSAVINBUNDLE_DEMO_BUNDLE}/Contents/MacOS COMPONENT MacOSBundleLayout EXCLUDE_FROM_ALL)
  tessavinbundle_demo_bundle_resources(MacOSBundleLayout EXCLUDE_FROM_ALL)
endif()
