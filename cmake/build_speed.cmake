# What keeps a cold build short on two cores and a rebuild after a one-file change quick:
# - precompiled headers: the standard library, fmt and the JSON module (and GoogleTest for the
#   tests) are parsed once per build, in one anchor target for the libraries and one for the test
#   programs, and every other target reuses that anchor's header (REUSE_FROM needs the same
#   compile flags, which is why the anchors copy the flags of the targets that reuse them);
# - unity builds: a library's or test program's sources are compiled in batches, so the headers and
#   the template code they share are compiled once per batch instead of once per file;
# - the test programs' own sources unoptimised: they only call the libraries, which keep the build
#   type's level, and their code (mostly the expansions of the test macros) costs far more to
#   optimise than it ever runs (the suite's run time does not change);
# - a faster linker when one is installed (every test program and benchmark links most libraries).
# Each can be switched off (-DTOVALINE_PCH=OFF, -DTOVALINE_UNITY_BUILD=OFF,
# -DTOVALINE_TEST_OPTIMIZATION=, -DTOVALINE_LINKER=), e.g. to check that every source includes what
# it uses.

option(TOVALINE_PCH "Precompile the headers most sources include" ON)
option(TOVALINE_UNITY_BUILD "Compile the sources of each library and test program in batches" ON)
# Sixteen sources a batch: half the batches of eight cost a third less to compile, and a change to
# one file still recompiles its batch in about twenty seconds.
set(TOVALINE_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per batch of a library's unity build")
set(TOVALINE_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per batch of a test program's unity build")
set(TOVALINE_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the test programs' own sources (empty: the build type's)")

# lld, else gold (binutils), else the compiler's default.
if(NOT DEFINED CACHE{TOVALINE_LINKER})
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" TOVA_LINKER_LLD)
  check_linker_flag(CXX "-fuse-ld=gold" TOVA_LINKER_GOLD)
  if(TOVA_LINKER_LLD)
    set(_tova_linker lld)
  elseif(TOVA_LINKER_GOLD)
    set(_tova_linker gold)
  else()
    set(_tova_linker "")
  endif()
  set(TOVALINE_LINKER "${_tova_linker}" CACHE STRING "Linker for -fuse-ld= (lld, gold; empty: the compiler's default)")
endif()
if(TOVALINE_LINKER)
  add_link_options("-fuse-ld=${TOVALINE_LINKER}")
endif()

set(TOVA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  "${CMAKE_SOURCE_DIR}/src/core/result.h" "${CMAKE_SOURCE_DIR}/src/core/json.h"
  "${CMAKE_SOURCE_DIR}/src/core/json_record.h")

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp"
  CONTENT "// The translation unit that carries a precompiled header for the targets reusing it.\n")

# The libraries' anchor: the flags every library has (tova_base).
if(TOVALINE_PCH)
  add_library(tova_pch_modules OBJECT "${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp")
  target_link_libraries(tova_pch_modules PRIVATE tova_base)
  target_precompile_headers(tova_pch_modules PRIVATE ${TOVA_PCH_HEADERS})
endif()

# Sources compiled on their own in a unity build: a using-directive at namespace scope, or the X11
# headers' macros (Status, None, Bool, ...), would reach every file after them in the batch. Run
# once the target has all its sources (deferred to the end of the configuration).
function(tova_unity_exclusions target)
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.cpp$" AND EXISTS "${src}")
      file(STRINGS "${src}" hits REGEX "^(using namespace [A-Za-z_:]+;|#include <X11/)")
      list(FILTER hits EXCLUDE REGEX "^using namespace std::")
      if(hits)
        set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

function(tova_unity_build target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # The deferred call's arguments are read when it runs: the target's name goes in now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL tova_unity_exclusions [[${target}]])")
endfunction()

# A library or benchmark: the shared header, and unity batches unless `NO_UNITY`.
function(tova_speed_up_library target)
  cmake_parse_arguments(S "NO_UNITY;OWN_PCH" "" "" ${ARGN})
  if(TOVALINE_PCH)
    if(S_OWN_PCH)
      # Flags that the anchor's header cannot be used with (clang refuses a header built with
      # other floating-point or visibility settings).
      target_precompile_headers(${target} PRIVATE ${TOVA_PCH_HEADERS})
    else()
      target_precompile_headers(${target} REUSE_FROM tova_pch_modules)
    endif()
  endif()
  if(TOVALINE_UNITY_BUILD AND NOT S_NO_UNITY)
    tova_unity_build(${target} ${TOVALINE_UNITY_BATCH_SIZE})
  endif()
endfunction()

# The compile definitions of every test program and of the test helpers: one set, so that all of
# them can use the tests' anchor header.
function(tova_support_definitions target)
  target_compile_definitions(${target} PRIVATE
    TOVALINE_EXE="$<TARGET_FILE:tovaline>"
    TOVALINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TOVALINE_RESOURCE_DIR="${TOVA_RESOURCE_DIR}"
    TOVALINE_ONNX_RUNTIME="${TOVA_ONNX_RUNTIME_LIBRARY}")
endfunction()
function(tova_test_definitions target)
  tova_support_definitions(${target})
  if(TOVALINE_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${TOVALINE_TEST_OPTIMIZATION})
  endif()
endfunction()

# The tests' anchor (made on first use, once the tests are enabled): the libraries' headers and
# GoogleTest, with the test programs' flags.
function(tova_speed_up_test target)
  if(TOVALINE_PCH)
    if(NOT TARGET tova_pch_tests)
      add_library(tova_pch_tests OBJECT "${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp")
      target_link_libraries(tova_pch_tests PRIVATE tova_base GTest::gtest)
      tova_test_definitions(tova_pch_tests)
      target_precompile_headers(tova_pch_tests PRIVATE ${TOVA_PCH_HEADERS} <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} REUSE_FROM tova_pch_tests)
  endif()
  if(TOVALINE_UNITY_BUILD)
    tova_unity_build(${target} ${TOVALINE_TEST_UNITY_BATCH_SIZE})
  endif()
endfunction()
