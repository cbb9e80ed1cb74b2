# `cmake --install` of a build with the test seams into a fresh prefix: it
# must fail with the refusal and install nothing.
# usage: cmake -DBUILD_DIR=... -DPREFIX=... -P install_refusal.cmake
file(REMOVE_RECURSE ${PREFIX})
set(ENV{MIVO_INSTALL_FOR_UPDATE_TEST} "")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB_RECURSE installed ${PREFIX}/*)
file(REMOVE_RECURSE ${PREFIX})
set(ENV{MIVO_INSTALL_FOR_UPDATE_TEST} "")
if(code EQUAL 0)
  message(FATAL_ERROR "the test build was installed:\n${out}${err}")
endif()
# CMake wraps the message's lines.
string(REGEX REPLACE "[ \t\n]+" " " said_flat "${err}")
string(FIND "${said_flat}" "build it with scripts/run.sh or scripts/build.sh -DMIVO_TEST_BUILD=OFF first" said)
if(said EQUAL -1)
  message(FATAL_ERROR "no refusal in what cmake --install said:\n${out}${err}")
endif()
if(installed)
  message(FATAL_ERROR "files were installed before the refusal: ${installed}")
endif()
