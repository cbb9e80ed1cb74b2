# Helpers that keep each module's CMakeLists.txt to a few lines.
#
#   mivo_library(NAME SOURCES a.cpp b.cpp DEPS mivo_util fmt::fmt)
#     a static library of the engine; its public headers live in
#     mivo_core/include/mivo/. Every such library is also part of the
#     aggregate target `mivo_core`.
#
#   mivo_test(NAME SOURCES a_test.cpp DEPS mivo_json)
#     a GoogleTest executable registered with CTest (label "unit", or the
#     labels given with LABELS).

set(MIVO_CORE_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../mivo_core/include)
# Reference data of the tests, kept in the repository (origin and licence in its README).
set(MIVO_TESTDATA_DIR ${CMAKE_CURRENT_LIST_DIR}/../mivo_core/tests/testdata)


# A module whose sources are not all there yet (a work tree mid-change) is
# skipped with a warning instead of breaking the configure step for everyone.
function(mivo_sources_present out name)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(WARNING "skipping ${name}: missing ${src}")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Headers that nearly every source reads (the JSON library alone costs a
# second or more of each compile) are compiled once, into one precompiled
# header for the libraries and one, with GoogleTest, for the tests; every
# target reuses them. MIVO_PCH=OFF compiles without.
option(MIVO_PCH "Precompile the headers every source includes" ON)
set(MIVO_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# mivo_use_pch(TARGET KIND): KIND is `library` or `test`.
function(mivo_use_pch target kind)
  if(NOT MIVO_PCH)
    return()
  endif()
  set(pch mivo_pch_${kind})
  if(NOT TARGET ${pch})
    set(src ${PROJECT_BINARY_DIR}/${pch}.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "")
    endif()
    add_library(${pch} OBJECT ${src})
    target_link_libraries(${pch} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    set(headers ${MIVO_PCH_HEADERS})
    if(kind STREQUAL "test")
      target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gmock)
      target_compile_definitions(${pch} PRIVATE
        MIVO_TESTDATA_DIR="${MIVO_TESTDATA_DIR}" MIVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${pch} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

function(mivo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  mivo_sources_present(ok ${name} ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  mivo_use_pch(${name} library)
  target_include_directories(${name} PUBLIC ${MIVO_CORE_INCLUDE})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY MIVO_CORE_MODULES ${name})
endfunction()

function(mivo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  mivo_sources_present(ok ${name} ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # A unit test this build does not run is still defined, for the lines
  # that follow its definition, but neither built nor registered.
  if(NOT MIVO_ENGINE_UNIT_TESTS AND "unit" IN_LIST A_LABELS AND NOT MIVO_SHELL_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} mivo_testkit GTest::gmock GTest::gtest_main)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} mivo_testkit GTest::gmock GTest::gtest_main)
  mivo_use_pch(${name} test)
  target_compile_definitions(${name} PRIVATE
    MIVO_TESTDATA_DIR="${MIVO_TESTDATA_DIR}"
    MIVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY MIVO_UNIT_TEST_TARGETS ${name})
  endif()
endfunction()

# The target `mivo_unit_tests` builds what the tests labelled "unit" run and
# nothing more, so the sanitizer build skips the integration tests' binaries.
# Call once, after every folder is added.
function(mivo_add_unit_tests_target)
  get_property(targets GLOBAL PROPERTY MIVO_UNIT_TEST_TARGETS)
  add_custom_target(mivo_unit_tests)
  if(targets)
    add_dependencies(mivo_unit_tests ${targets})
  endif()
endfunction()

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(mivo_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
