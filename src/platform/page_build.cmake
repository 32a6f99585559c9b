# cmake -DPAGE_DIR=... -DDIST=... -DOUT=... -DNODE=... -DNPM=... -DEMBED=... -DCHECK=... -P page_build.cmake
# Builds the page with Vite into DIST and writes the embedded table OUT.

# The same judge as scripts/run and scripts/test use before they build.
execute_process(COMMAND ${CHECK} ${PAGE_DIR} RESULT_VARIABLE rc ERROR_VARIABLE why)
if(NOT rc EQUAL 0)
  string(STRIP "${why}" why)
  message(FATAL_ERROR
    "${PAGE_DIR}/node_modules is missing or incomplete (${why}): run `npm ci` there first "
    "(scripts/test and scripts/run do it for you).")
endif()

execute_process(
  COMMAND ${NPM} run --silent build -- --outDir ${DIST} --emptyOutDir
  WORKING_DIRECTORY ${PAGE_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build in ${PAGE_DIR} failed (exit ${rc})")
endif()

execute_process(COMMAND ${NODE} ${EMBED} ${DIST} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embedding the page build failed (exit ${rc})")
endif()
