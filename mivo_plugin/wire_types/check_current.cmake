# Regenerates the wire types into the build folder and compares them with the
# committed file.
execute_process(COMMAND ${GENERATOR} ${FRESH} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mivo_wire_types failed (${status})")
endif()
file(READ ${FRESH} fresh)
if(EXISTS ${COMMITTED})
  file(READ ${COMMITTED} committed)
else()
  set(committed "")
endif()
if(NOT fresh STREQUAL committed)
  execute_process(COMMAND diff -u ${COMMITTED} ${FRESH})
  message(FATAL_ERROR "${COMMITTED} is stale: it no longer matches the C++ declarations. "
                      "Refresh it with `cmake --build ${BUILD_DIR} --target refresh_wire_types` and commit it.")
endif()
