# tessavinbundle_app_settings(<target>
#     [UPDATE_URL <address of version.json>] [UPDATE_PUBLIC_KEY <Base64 Ed25519 public key>]
#     [ALLOW_UNSIGNED_HTTP_UPDATES ON|OFF] [ALLOW_LEGACY_RELEASE_STATEMENTS ON|OFF]
#     [ASK_BEFORE_CLOSING ON|OFF] [CLOSE_QUESTION <text>] [CLOSE_TITLE <text>]
#     [CLOSE_BUTTON <caption>] [KEEP_OPEN_BUTTON <caption>]
#     [SAVE_DOWNLOADS_WITHOUT_ASKING ON|OFF] [PAGE_ZOOM ON|OFF] [FIND_IN_PAGE ON|OFF]
#     [DEVELOPMENT_CHILD_FOLDER <folder>])
#
# The behaviours an application configures instead of coding them. The target gets a generated
# header, app_settings.h, on its include path, which its window reads in Opening and
# CancelClosing (a project made by scripts/new-app does):
#
#   AppUpdateURL, AppUpdatePublicKey, AppAllowUnsignedHttpUpdates,
#   AppAllowLegacyReleaseStatements                 -> Project()'s update fields
#   AppAskBeforeClosing, AppCloseQuestion, AppCloseTitle, AppCloseButton, AppKeepOpenButton
#                                                   -> UnsavedChangesQuestion (widgets/unsaved_changes.h)
#   AppSaveDownloadsWithoutAsking                   -> Project().SaveDownloadsWithoutAsking
#   AppPageZoom, AppFindInPage                      -> Project().Zoom, Project().FindInPage
#   AppDevelopmentChildFolder                       -> the folder `--dev` runs the child from
#
# Texts are UTF-8; the header is rewritten only when a value changes. Included by
# TessavinBundleConfig.cmake, so find_package(TessavinBundle) brings it.
include_guard(GLOBAL)

# A C++ string literal holding text (which may hold quotes, backslashes, newlines and tabs).
function(_tessavinbundle_cxx_literal out text what)
  foreach(code RANGE 1 31)
    if(NOT code EQUAL 9 AND NOT code EQUAL 10)
      string(ASCII ${code} control)
      string(FIND "${text}" "${control}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "tessavinbundle_app_settings: ${what} holds a control character")
      endif()
    endif()
  endforeach()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  # No trigraph warnings from a compiler that still knows them.
  string(REPLACE "?" "\\?" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(tessavinbundle_app_settings target)
  set(texts UPDATE_URL UPDATE_PUBLIC_KEY CLOSE_QUESTION CLOSE_TITLE CLOSE_BUTTON KEEP_OPEN_BUTTON
            DEVELOPMENT_CHILD_FOLDER)
  set(switches ALLOW_UNSIGNED_HTTP_UPDATES ALLOW_LEGACY_RELEASE_STATEMENTS ASK_BEFORE_CLOSING
               SAVE_DOWNLOADS_WITHOUT_ASKING PAGE_ZOOM FIND_IN_PAGE)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "${texts};${switches}" "")
  set(usage "usage: tessavinbundle_app_settings(<target> UPDATE_URL https://... UPDATE_PUBLIC_KEY <key> ...)")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessavinbundle_app_settings: unexpected arguments \"${ARG_UNPARSED_ARGUMENTS}\"; ${usage}")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "tessavinbundle_app_settings: \"${target}\" is not a target defined before this call; ${usage}")
  endif()
  get_target_property(previous "${target}" TESSAVINBUNDLE_APP_SETTINGS)
  if(previous)
    message(FATAL_ERROR "tessavinbundle_app_settings: ${target} already has its settings")
  endif()

  # Defaults: no updates, the demo's question before closing with unsaved changes.
  if(NOT DEFINED ARG_ALLOW_UNSIGNED_HTTP_UPDATES)
    set(ARG_ALLOW_UNSIGNED_HTTP_UPDATES OFF)
  endif()
  if(NOT DEFINED ARG_ALLOW_LEGACY_RELEASE_STATEMENTS)
    set(ARG_ALLOW_LEGACY_RELEASE_STATEMENTS OFF)
  endif()
  if(NOT DEFINED ARG_ASK_BEFORE_CLOSING)
    set(ARG_ASK_BEFORE_CLOSING ON)
  endif()
  if(NOT DEFINED ARG_SAVE_DOWNLOADS_WITHOUT_ASKING)
    set(ARG_SAVE_DOWNLOADS_WITHOUT_ASKING OFF)
  endif()
  # The page zooms and has the find bar, as in a browser.
  foreach(name PAGE_ZOOM FIND_IN_PAGE)
    if(NOT DEFINED ARG_${name})
      set(ARG_${name} ON)
    endif()
  endforeach()
  if("${ARG_CLOSE_QUESTION}" STREQUAL "")
    set(ARG_CLOSE_QUESTION "You have unsaved changes. Do you wish to close the application?")
  endif()
  if("${ARG_CLOSE_BUTTON}" STREQUAL "")
    set(ARG_CLOSE_BUTTON "OK")
  endif()
  if("${ARG_KEEP_OPEN_BUTTON}" STREQUAL "")
    set(ARG_KEEP_OPEN_BUTTON "Cancel")
  endif()

  if(NOT "${ARG_UPDATE_URL}" STREQUAL "" AND NOT "${ARG_UPDATE_URL}" MATCHES "^https?://[^ \t\n\"\\\\]+$")
    message(FATAL_ERROR "tessavinbundle_app_settings: UPDATE_URL \"${ARG_UPDATE_URL}\" of ${target} is not an "
                        "http:// or https:// address (empty: no updates)")
  endif()
  # 32 bytes in Base64, as `tessavinbundle-sign keygen` prints it.
  if(NOT "${ARG_UPDATE_PUBLIC_KEY}" STREQUAL "" AND NOT "${ARG_UPDATE_PUBLIC_KEY}" MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "tessavinbundle_app_settings: UPDATE_PUBLIC_KEY of ${target} is not a public key as "
                        "tessavinbundle-sign keygen prints it")
  endif()
  string(LENGTH "${ARG_UPDATE_PUBLIC_KEY}" key_length)
  if(NOT key_length EQUAL 0 AND NOT key_length EQUAL 44)
    message(FATAL_ERROR "tessavinbundle_app_settings: UPDATE_PUBLIC_KEY of ${target} is ${key_length} characters; "
                        "a public key is 44")
  endif()
  if(NOT "${ARG_UPDATE_URL}" STREQUAL "" AND "${ARG_UPDATE_PUBLIC_KEY}" STREQUAL "")
    message(WARNING "tessavinbundle_app_settings: ${target} looks for updates at ${ARG_UPDATE_URL} without "
                    "UPDATE_PUBLIC_KEY: it takes unsigned updates (make a key with tessavinbundle-sign keygen)")
  endif()
  if(NOT "${ARG_DEVELOPMENT_CHILD_FOLDER}" STREQUAL "")
    get_filename_component(ARG_DEVELOPMENT_CHILD_FOLDER "${ARG_DEVELOPMENT_CHILD_FOLDER}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()

  foreach(name IN LISTS texts)
    _tessavinbundle_cxx_literal(literal_${name} "${ARG_${name}}" ${name})
  endforeach()
  foreach(name IN LISTS switches)
    if(ARG_${name})
      set(switch_${name} true)
    else()
      set(switch_${name} false)
    endif()
  endforeach()

  get_target_property(binary_dir "${target}" BINARY_DIR)
  set(header_dir "${binary_dir}/tessavinbundle_app_settings/${target}")
  set(content [=[#pragma once
// The application's configured behaviours. Generated by tessavinbundle_app_settings() for
// @target@: change them in its CMake call, not here.

// Version manifest's address (empty: no updates), the public key its releases are signed with
// (empty: the project has no key and unsigned updates are taken), whether release statements that
// name no application and never expire are taken, and whether plain http:// away from this
// machine is taken without a key.
inline constexpr const char* AppUpdateURL = @literal_UPDATE_URL@;
inline constexpr const char* AppUpdatePublicKey = @literal_UPDATE_PUBLIC_KEY@;
inline constexpr bool AppAllowLegacyReleaseStatements = @switch_ALLOW_LEGACY_RELEASE_STATEMENTS@;
inline constexpr bool AppAllowUnsignedHttpUpdates = @switch_ALLOW_UNSIGNED_HTTP_UPDATES@;

// The question before the window closes with unsaved changes (never while the application quits).
inline constexpr bool AppAskBeforeClosing = @switch_ASK_BEFORE_CLOSING@;
inline constexpr const char* AppCloseQuestion = @literal_CLOSE_QUESTION@;
inline constexpr const char* AppCloseTitle = @literal_CLOSE_TITLE@;
inline constexpr const char* AppCloseButton = @literal_CLOSE_BUTTON@;
inline constexpr const char* AppKeepOpenButton = @literal_KEEP_OPEN_BUTTON@;

// The page's downloads go into the Downloads folder without the save dialog.
inline constexpr bool AppSaveDownloadsWithoutAsking = @switch_SAVE_DOWNLOADS_WITHOUT_ASKING@;

// The page zooms (Ctrl+plus, Ctrl+minus, Ctrl+0, Ctrl+wheel; kept for the next start), and Ctrl+F
// opens the find bar.
inline constexpr bool AppPageZoom = @switch_PAGE_ZOOM@;
inline constexpr bool AppFindInPage = @switch_FIND_IN_PAGE@;

// The folder `--dev` runs the child from (empty: only --dev=FOLDER works).
inline constexpr const char* AppDevelopmentChildFolder = @literal_DEVELOPMENT_CHILD_FOLDER@;
]=])
  file(CONFIGURE OUTPUT "${header_dir}/app_settings.h" CONTENT "${content}" @ONLY)
  target_include_directories("${target}" PRIVATE "${header_dir}")
  set_target_properties("${target}" PROPERTIES TESSAVINBUNDLE_APP_SETTINGS ON)
endfunction()
