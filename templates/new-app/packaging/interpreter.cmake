# cmake -DFILE=<script> -P interpreter.cmake
# The shipped child starts on /usr/bin/python3, the interpreter its package depends on, whatever
# python3 comes first on the user's PATH. The project's own child/ keeps "/usr/bin/env python3"
# for development runs.
file(READ "${FILE}" text)
string(REGEX REPLACE "^#![^\n]*python3?[^\n]*\n" "#!/usr/bin/python3\n" text "${text}")
file(WRITE "${FILE}" "${text}")
file(CHMOD "${FILE}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
