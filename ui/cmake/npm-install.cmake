# Installs the interface's npm packages when node_modules is missing or older than package-lock.json.
# Usage: cmake -DNPM=<npm> -DUI_DIR=<ui folder> -P npm-install.cmake
set(marker "${UI_DIR}/node_modules/.mivo-installed")
set(lock "${UI_DIR}/package-lock.json")

if(EXISTS "${marker}" AND NOT "${lock}" IS_NEWER_THAN "${marker}")
  return()
endif()

message(STATUS "[ui] npm ci")
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "[ui] npm ci failed with exit code ${result}")
endif()
file(TOUCH "${marker}")
