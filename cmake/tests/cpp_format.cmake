# Checks that every C++ source git tracks is laid out as .clang-format says.
# -DSOURCE_DIR=<repository> -DCLANG_FORMAT=<clang-format-16>
execute_process(COMMAND git ls-files -- "*.cpp" "*.hpp" "*.h" "*.cc"
                WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE listed RESULT_VARIABLE git_failed)
if(git_failed)
  message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}")
endif()
string(REPLACE "\n" ";" files "${listed}")
list(FILTER files EXCLUDE REGEX "^$")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE unformatted ERROR_VARIABLE report)
if(unformatted)
  message(FATAL_ERROR "${report}\nThese files are not laid out as .clang-format says: run clang-format-16 -i on them.")
endif()
