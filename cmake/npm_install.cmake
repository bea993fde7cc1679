# Installs the page's packages into ui/node_modules unless they are already those of the lock
# file: `cmake -DUI_DIR=... -DNPM=... -P npm_install.cmake`. Every build folder (the first pass's
# and the sanitizer build's, which scripts/test runs beside the page's tests) shares the one
# ui/node_modules, so a second `npm ci` would delete the packages under tests that use them. The
# install runs under a lock, and the lock file's hash is noted in node_modules once it is done.
file(LOCK ${UI_DIR}/node_modules.lock GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "could not lock ${UI_DIR}/node_modules.lock: ${locked}")
endif()
file(SHA256 ${UI_DIR}/package-lock.json wanted)
set(noted ${UI_DIR}/node_modules/.parlix-lock-sha256)
if(EXISTS ${noted})
  file(READ ${noted} installed)
  if(installed STREQUAL wanted)
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
endif()
file(WRITE ${noted} ${wanted})
