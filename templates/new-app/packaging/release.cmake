# cmake -DBUILD=<build folder> -DCHILD=<child's folder in the install> -DSOURCE=<project's child/>
#       -DOUT=<dist> -DSIGN_TOOL=...
#       -DKEY=<secret key> -DAPP=<bundle id> -DNAME=<archive name> -DUPDATE_URL=... -DPUBLIC_KEY=...
#       -DPLATFORM=<key> -P release.cmake
# (the target "release" passes them from CMakeLists.txt). A child release from what the package
# installs: the child component is installed into a folder of the build by the very rules cpack
# uses, so the archive has the package's files, modes and interpreter line; tessavinbundle-sign
# archives, signs and enters it into the manifest.
if(PUBLIC_KEY STREQUAL "")
  message(FATAL_ERROR "No release without a key: APP_UPDATE_PUBLIC_KEY in CMakeLists.txt is empty, so installed "
                      "copies take no signed update. Make the key with\n  tessavinbundle-sign keygen ${KEY}\nput the "
                      "public half it prints into APP_UPDATE_PUBLIC_KEY, rebuild and publish that package first.")
endif()
if(UPDATE_URL STREQUAL "")
  message(FATAL_ERROR "No release without an address: set APP_UPDATE_URL in CMakeLists.txt to where version.json "
                      "will be (https://...); the archive goes beside it.")
endif()
if(NOT SIGN_TOOL)
  message(FATAL_ERROR "tessavinbundle-sign was not found in the bin/ folder beside the library or on PATH: it is "
                      "installed with the library (cmake --install <its build> --component Development).")
endif()
# The key's place as new-app wrote it, "~/..." for the home folder.
string(REGEX REPLACE "^~/" "$ENV{HOME}/" KEY "${KEY}")

set(stage ${BUILD}/release-stage)
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component child --prefix ${stage}
  RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "The child could not be installed into ${stage}.")
endif()
execute_process(COMMAND ${SIGN_TOOL} release --key ${KEY} --app ${APP} --manifest-url ${UPDATE_URL}
  --public-key ${PUBLIC_KEY} --platform ${PLATFORM} --family any --name ${NAME} ${stage}/${CHILD} ${OUT}
  RESULT_VARIABLE failed ERROR_VARIABLE errors)
# The tool names the files it read, which are the staged copies; the maker edits those in child/.
if(errors)
  string(REPLACE "${stage}/${CHILD}" "${SOURCE}" errors "${errors}")
  string(STRIP "${errors}" errors)
  message(NOTICE "${errors}")
endif()
file(REMOVE_RECURSE ${stage})
if(failed)
  message(FATAL_ERROR "No release was made (the reason is above).")
endif()
