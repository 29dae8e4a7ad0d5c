# The demo as a user installs it. The host finds its resources in a folder beside its real
# executable (the link in bin/ is resolved first), so the executable and its resources stay
# together in a private folder and bin/ holds a link to it.
set(TESSAVINBUNDLE_DEMO_ID com.tessavinbundle.demo)
# On a Mac the demo is an application bundle with rules of its own (cmake/MacOSBundle.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/MacOSBundle.cmake)
if(TESSAVINBUNDLE_MACOS_BUNDLE)
  return()
endif()
set(TESSAVINBUNDLE_DEMO_DIR lib/tessavinbundle-demo)
if(APPLE)
  set(demo_platform_key macos)
else()
  set(demo_platform_key linux)
endif()

install(TARGETS tessavinbundle-demo RUNTIME DESTINATION ${TESSAVINBUNDLE_DEMO_DIR} COMPONENT Demo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/pictures
  DESTINATION ${TESSAVINBUNDLE_DEMO_DIR}/resources COMPONENT Demo)
# The shipped child: executable, configuration and page.
set(demo_child_dir ${TESSAVINBUNDLE_DEMO_DIR}/resources/compiled/${demo_platform_key})
install(TARGETS tessavinbundleweb RUNTIME DESTINATION ${demo_child_dir} COMPONENT Demo)
install(FILES ${PROJECT_SOURCE_DIR}/child/application.json DESTINATION ${demo_child_dir} COMPONENT Demo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/child/www DESTINATION ${demo_child_dir} COMPONENT Demo)
install(FILES ${PROJECT_SOURCE_DIR}/kits/js/tessavinbundle-client.js DESTINATION ${demo_child_dir}/www
  COMPONENT Demo)

# A relative link, so an unpacked package (dpkg -x) works wherever it lies.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/demo-install)
file(CREATE_LINK ../${TESSAVINBUNDLE_DEMO_DIR}/tessavinbundle-demo
  ${PROJECT_BINARY_DIR}/demo-install/tessavinbundle-demo SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/demo-install/tessavinbundle-demo
  DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Demo)

# Desktop menu entry, AppStream metainfo and icons.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/${TESSAVINBUNDLE_DEMO_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT Demo)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${TESSAVINBUNDLE_DEMO_ID}.metainfo.xml
  ${PROJECT_BINARY_DIR}/demo-install/${TESSAVINBUNDLE_DEMO_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/demo-install/${TESSAVINBUNDLE_DEMO_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT Demo)

set(demo_icon_source ${PROJECT_SOURCE_DIR}/resources/pictures/logo_50x50.svg)
install(FILES ${demo_icon_source} RENAME ${TESSAVINBUNDLE_DEMO_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT Demo)
# The fixed sizes are rendered from the same artwork when the demo is built.
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(demo_icons)
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(icon ${PROJECT_BINARY_DIR}/demo-icons/${size}x${size}/${TESSAVINBUNDLE_DEMO_ID}.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/demo-icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${icon} ${demo_icon_source}
      DEPENDS ${demo_icon_source} VERBATIM)
    list(APPEND demo_icons ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      COMPONENT Demo)
  endforeach()
  add_custom_target(tessavinbundle-demo-icons ALL DEPENDS ${demo_icons})
else()
  message(STATUS "rsvg-convert not found: the demo installs its scalable icon only (apt-get install librsvg2-bin)")
endif()

# The manual page and the package's change log, compressed as Debian expects.
find_program(GZIP gzip REQUIRED)
set(demo_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/tessavinbundle-demo)
foreach(doc changelog tessavinbundle-demo.1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${doc} ${PROJECT_BINARY_DIR}/demo-install/${doc} @ONLY)
  execute_process(COMMAND ${GZIP} -9nf ${PROJECT_BINARY_DIR}/demo-install/${doc})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/demo-install/changelog.gz DESTINATION ${demo_doc_dir} COMPONENT Demo)
# The copyright file, from the licence the project states (none so far: the file says so).
set(TESSAVINBUNDLE_LICENCE "" CACHE STRING "SPDX name of the licence the demo's packages state")
set(TESSAVINBUNDLE_COPYRIGHT "2026 TessavinBundle developers" CACHE STRING "Copyright line of the demo's packages")
if(TESSAVINBUNDLE_LICENCE STREQUAL "")
  set(demo_licence "not stated yet (TESSAVINBUNDLE_LICENCE)")
else()
  set(demo_licence "${TESSAVINBUNDLE_LICENCE}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/demo-install/copyright
  "tessavinbundle-demo\n\nCopyright: ${TESSAVINBUNDLE_COPYRIGHT}\nLicense: ${demo_licence}\n")
install(FILES ${PROJECT_BINARY_DIR}/demo-install/copyright DESTINATION ${demo_doc_dir} COMPONENT Demo)
install(FILES ${PROJECT_BINARY_DIR}/demo-install/tessavinbundle-demo.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Demo)

# bash scripts/package: a .deb of the demo alone (the library's files are left out); with --rpm an
# .rpm of the same files as well.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessavinbundle-demo)
set(CPACK_PACKAGE_VENDOR "TessavinBundle")
set(CPACK_PACKAGE_CONTACT "TessavinBundle developers <developers@tessavinbundle.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Demo of a desktop host for local web applications")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "The demo of TessavinBundle, a desktop host for local web applications.\n"
  "It installs its companion web application per user, starts it on the\n"
  "loopback interface and shows its pages with native services (files,\n"
  "dialogs, settings, window control).")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/dist)
set(CPACK_COMPONENTS_ALL Demo)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so not found in the binaries: the window-system plugins (X11 in
# qt6-qpa-plugins, Wayland in qt6-wayland).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland")
set(CPACK_STRIP_FILES ON)
# The .rpm (rpmbuild from Debian's rpm package): library dependencies from rpmbuild's own scan of
# the binaries, the window-system plugins named; the system's own folders are not the package's.
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
if(TESSAVINBUNDLE_LICENCE STREQUAL "")
  set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-NotStated")
else()
  set(CPACK_RPM_PACKAGE_LICENSE "${TESSAVINBUNDLE_LICENCE}")
endif()
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}")
set(CPACK_RPM_PACKAGE_REQUIRES "qt6-qtbase-gui, qt6-qtwayland")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/applications /usr/share/metainfo /usr/share/man /usr/share/man/man1 /usr/share/doc
  /usr/share/icons /usr/share/icons/hicolor)
foreach(size scalable 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 512x512)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/icons/hicolor/${size} /usr/share/icons/hicolor/${size}/apps)
endforeach()
include(CPack)
