# Writes the package's copyright file (${package_files}/copyright) from APP_LICENCE, APP_COPYRIGHT
# and the project's LICENSE file. A licence whose text Debian ships in /usr/share/common-licenses
# is referred to there; any other is copied from LICENSE, which you supply.
set(licence_common "")
foreach(pair "Apache-2.0=Apache-2.0" "GPL-2.0=GPL-2" "GPL-3.0=GPL-3" "LGPL-2.1=LGPL-2.1" "LGPL-3.0=LGPL-3"
             "MPL-2.0=MPL-2.0" "CC0-1.0=CC0-1.0")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 spdx)
  list(GET pair 1 common)
  # GPL-3.0-only, GPL-3.0-or-later, GPL-3.0+ and GPL-3.0 all name that text.
  if(APP_LICENCE STREQUAL spdx OR APP_LICENCE MATCHES "^${spdx}(-only|-or-later|\\+)$")
    set(licence_common ${common})
  endif()
endforeach()

set(copyright_text "${PROJECT_NAME}\n\nCopyright: ${APP_COPYRIGHT}\n")
if(APP_LICENCE STREQUAL "")
  message(WARNING "No licence is stated for ${PROJECT_NAME}: set APP_LICENCE in CMakeLists.txt (an SPDX name such "
                  "as MIT) before you publish a package; its copyright file says that none is stated.")
  string(APPEND copyright_text "License: not stated yet.\n")
elseif(licence_common)
  string(APPEND copyright_text "License: ${APP_LICENCE}\n\nOn Debian systems, the complete text of this licence can "
                               "be found in\n/usr/share/common-licenses/${licence_common}.\n")
elseif(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence_text)
  string(APPEND copyright_text "License: ${APP_LICENCE}\n\n${licence_text}")
else()
  message(WARNING "APP_LICENCE is ${APP_LICENCE}, whose text distributions do not ship: put it into LICENSE "
                  "beside CMakeLists.txt, and the package's copyright file carries it.")
  string(APPEND copyright_text "License: ${APP_LICENCE}\n")
endif()
file(WRITE ${package_files}/copyright "${copyright_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
