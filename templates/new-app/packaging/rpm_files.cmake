# cpack runs this once the package's files are staged, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): the .rpm's files where they differ from the .deb's. The install
# compresses the manual page with gzip, as lintian wants for the .deb; rpmlint wants bzip2, so the
# .rpm's is recompressed. lintian's overrides mean nothing to rpm: the .rpm leaves them out.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()
file(GLOB lintian_folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*/share/lintian")
if(lintian_folders)
  file(REMOVE_RECURSE ${lintian_folders})
endif()
find_program(BZIP2 bzip2 REQUIRED)
find_program(GZIP gzip REQUIRED)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man*/*.gz")
foreach(page IN LISTS pages)
  string(REGEX REPLACE "\\.gz$" ".bz2" recompressed "${page}")
  execute_process(COMMAND ${GZIP} -dc ${page} COMMAND ${BZIP2} -9 OUTPUT_FILE ${recompressed}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${page} could not be recompressed with bzip2")
  endif()
  file(REMOVE ${page})
endforeach()
