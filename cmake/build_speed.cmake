# What keeps a cold build short on two cores and a rebuild after a one-file change quick:
# - precompiled headers: the standard library, fmt and the JSON module (and GoogleTest and the
#   store's and the commands' headers for the tests) are parsed once per build, in one anchor
#   target for the libraries and one for the test programs, and every other target reuses that
#   anchor's header (REUSE_FROM needs the same compile flags, which is why the anchors copy the
#   flags of the targets that reuse them); the tests' header also carries its inline code (below);
# - unity builds: a library's or test program's sources are compiled in batches, so the headers and
#   the template code they share are compiled once per batch instead of once per file;
# - the test programs' own sources unoptimised: they only call the libraries, which keep the build
#   type's level, and their code (mostly the expansions of the test macros) costs far more to
#   optimise than it ever runs (the suite's run time does not change), and compiled by clang when the
#   build's compiler is gcc (below);
# - fewer garbage collections in GCC (below);
# - a faster linker when one is installed (every test program and benchmark links most libraries).
# Each can be switched off (-DTOVALINE_PCH=OFF, -DTOVALINE_UNITY_BUILD=OFF,
# -DTOVALINE_TEST_OPTIMIZATION=, -DTOVALINE_TEST_CXX=, -DTOVALINE_GCC_MIN_HEAP=, -DTOVALINE_LINKER=), e.g. to check that every source includes what
# it uses.

option(TOVALINE_PCH "Precompile the headers most sources include" ON)
option(TOVALINE_UNITY_BUILD "Compile the sources of each library and test program in batches" ON)
# Sixteen sources a batch: half the batches of eight cost a third less to compile, and a change to
# one file still recompiles its batch in about twenty seconds.
set(TOVALINE_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per batch of a library's unity build")
# A library marked SMALL_BATCHES (the records): at -O2 a batch's time is mostly the code generation
# of its own functions, which batching does not share, so its batches of eight cost only a tenth
# more to compile than batches of sixteen, and a change to one of its files recompiles half as much.
set(TOVALINE_SMALL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of the libraries marked SMALL_BATCHES")
# The test programs' batches of thirty-two: unoptimised, a batch's time is mostly the parsing and
# the template instantiations its files share, and a program's test sources compile a tenth to a
# fifth faster than in batches of sixteen.
set(TOVALINE_TEST_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per batch of a test program's unity build")
set(TOVALINE_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the test programs' own sources (empty: the build type's)")
# The test programs' own sources (and their precompiled header) compiled by clang when the build's
# compiler is gcc and clang is installed: unoptimised, clang compiles a batch of test sources in
# 55-60 % of gcc's time and at less than half its memory (the test sources are half of a cold build);
# both use the same C++ library and calling conventions, so the objects link with the libraries as
# before. The libraries and the application keep the build's compiler. Empty: the build's compiler.
if(NOT DEFINED CACHE{TOVALINE_TEST_CXX})
  set(_tova_test_cxx "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    find_program(TOVA_CLANGXX NAMES clang++ clang++-14)
    if(TOVA_CLANGXX)
      set(_tova_test_cxx "${TOVA_CLANGXX}")
    endif()
  endif()
  set(TOVALINE_TEST_CXX "${_tova_test_cxx}" CACHE STRING "Compiler of the test programs' own sources (empty: the build's)")
endif()

# GCC collects its garbage each time its heap has doubled since the last collection, from a
# start of at most 128 MB, and each collection walks the whole heap: the largest batches spend up to
# a fifth of their compile time collecting, most batches about a twentieth. A start of 512 MB skips most of those
# collections for some 300 MB more memory per compile at the batches' peak; the code made is the same.
# Empty: GCC's own start.
set(TOVALINE_GCC_MIN_HEAP "524288" CACHE STRING "GCC's --param=ggc-min-heapsize in kB (empty: GCC's own)")
if(TOVALINE_GCC_MIN_HEAP)
  set(_tova_gc_flag "--param=ggc-min-heapsize=${TOVALINE_GCC_MIN_HEAP}")
  add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:${_tova_gc_flag}>" "$<$<COMPILE_LANG_AND_ID:C,GNU>:${_tova_gc_flag}>")
  # SQLite's library is made before this file is read.
  if(TARGET tova_sqlite3)
    target_compile_options(tova_sqlite3 PRIVATE "$<$<C_COMPILER_ID:GNU>:${_tova_gc_flag}>")
  endif()
endif()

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

# The batches of a unity build, made here rather than by CMake (GROUP mode) so that sources with a
# using-directive at namespace scope need not be compiled alone: such a directive reaches every file
# after it in the batch, so these sources are batched only with sources that have the very same
# directives. A source with the X11 headers' macros (Status, None, Bool, ...) is still compiled
# alone, as is one that a target marks SKIP_UNITY_BUILD_INCLUSION. Run once the target has all its
# sources (deferred to the end of the configuration).
function(tova_unity_batches target batch)
  get_target_property(sources ${target} SOURCES)
  set(keys "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(skip "${src}" SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    set(key plain)
    if(EXISTS "${src}")
      file(STRINGS "${src}" hits REGEX "^(using namespace [A-Za-z_:]+;|#include <X11/)")
      list(FILTER hits EXCLUDE REGEX "^using namespace std::")
      if(hits MATCHES "#include <X11/")
        set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        continue()
      endif()
      if(hits)
        list(REMOVE_DUPLICATES hits)
        list(SORT hits)
        string(MD5 key "${hits}")
        string(SUBSTRING "${key}" 0 8 key)
      endif()
    endif()
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(sources_${key} "")
    endif()
    list(APPEND sources_${key} "${src}")
  endforeach()
  foreach(key IN LISTS keys)
    list(LENGTH sources_${key} count)
    # A source with nothing to share a batch with is compiled as itself (a batch of one would only
    # turn its own definitions into an included file's).
    if(count LESS 2)
      continue()
    endif()
    # Batch N of a key holds its sources N*batch .. N*batch+batch-1, in the target's order.
    set(i 0)
    foreach(src IN LISTS sources_${key})
      math(EXPR n "${i} / ${batch}")
      math(EXPR i "${i} + 1")
      set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "${key}_${n}")
    endforeach()
  endforeach()
endfunction()

function(tova_unity_build target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # The deferred call's arguments are read when it runs: the target's name goes in now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL tova_unity_batches [[${target}]] [[${batch}]])")
endfunction()

# A library or benchmark: the shared header, and unity batches unless `NO_UNITY` (of
# TOVALINE_SMALL_UNITY_BATCH_SIZE sources with `SMALL_BATCHES`).
function(tova_speed_up_library target)
  cmake_parse_arguments(S "NO_UNITY;OWN_PCH;SMALL_BATCHES" "" "" ${ARGN})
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
    if(S_SMALL_BATCHES)
      tova_unity_build(${target} ${TOVALINE_SMALL_UNITY_BATCH_SIZE})
    else()
      tova_unity_build(${target} ${TOVALINE_UNITY_BATCH_SIZE})
    endif()
  endif()
endfunction()

# The compile definitions of every test program and of the test helpers: one set, so that all of
# them can use the tests' anchor header.
function(tova_support_definitions target)
  target_compile_definitions(${target} PRIVATE
    TOVALINE_EXE="$<TARGET_FILE:tovaline>"
    TOVALINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TOVALINE_RESOURCE_DIR="${TOVA_RESOURCE_DIR}"
    TOVALINE_ONNX_RUNTIME="${TOVA_ONNX_RUNTIME_LIBRARY}"
    TOVALINE_PACKAGED_DET_MODEL="${TOVA_PACKAGED_DET_MODEL}"
    TOVALINE_PACKAGED_REC_MODEL="${TOVA_PACKAGED_REC_MODEL}")
endfunction()
function(tova_test_definitions target)
  tova_support_definitions(${target})
  if(TOVALINE_TEST_CXX)
    if(CMAKE_CXX_COMPILER_LAUNCHER)
      set(_launcher "${CMAKE_CXX_COMPILER_LAUNCHER}")
    else()
      set(_launcher "-")
    endif()
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      "${CMAKE_SOURCE_DIR}/cmake/test_compiler.sh" "${TOVALINE_TEST_CXX}" "${_launcher}")
  endif()
  # In a batch every source is an included file, so gcc takes a test fixture in a file's anonymous
  # namespace for one in a header; the build without batches still reports the real ones.
  if(TOVALINE_UNITY_BUILD)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  if(TOVALINE_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${TOVALINE_TEST_OPTIMIZATION})
  endif()
endfunction()

# The tests' anchor header also holds the project's headers that most test sources include (the
# store, the commands): each test batch would parse them again. (The libraries' anchor stays as it
# is: gcc loads its whole header in every batch, and with these added a batch took longer.)
set(TOVA_TEST_PCH_HEADERS
  <condition_variable> <deque> <shared_mutex> <span> <typeindex> <unordered_set>
  "${CMAKE_SOURCE_DIR}/src/core/poison.h" "${CMAKE_SOURCE_DIR}/src/core/clock.h"
  "${CMAKE_SOURCE_DIR}/src/core/fs_util.h" "${CMAKE_SOURCE_DIR}/src/core/runtime.h"
  "${CMAKE_SOURCE_DIR}/src/core/crypto.h" "${CMAKE_SOURCE_DIR}/src/commands/managed_state.h"
  "${CMAKE_SOURCE_DIR}/src/commands/command_registry.h" "${CMAKE_SOURCE_DIR}/src/commands/command_dispatcher.h"
  "${CMAKE_SOURCE_DIR}/src/storage/errors.h"
  "${CMAKE_SOURCE_DIR}/src/storage/db.h" "${CMAKE_SOURCE_DIR}/src/storage/record_kind.h"
  "${CMAKE_SOURCE_DIR}/src/storage/ai_write_context.h" "${CMAKE_SOURCE_DIR}/src/storage/store.h"
  "${CMAKE_SOURCE_DIR}/src/app_services/error_classification.h")

# Where clang compiles the tests, their anchor header also carries the code of its inline functions
# and of the templates it instantiates (-fpch-instantiate-templates -fpch-codegen): that code is
# compiled once, into an object of its own that the test support library holds, and the batches
# using the header leave it out (unoptimised, such code is most of what a small batch compiles).
# The object holds every such function, also those that call into parts of GoogleTest or of the
# C++ library a program never links: it is compiled a function to a section, and the programs drop
# the sections they do not use when they link (lld does not report what dropped sections refer to).
function(tova_test_pch_code)
  if(NOT TOVALINE_TEST_CXX OR NOT TOVALINE_LINKER STREQUAL "lld")
    return()
  endif()
  # The anchor's header is made with the code (test_compiler.sh's --pch-code).
  get_target_property(launcher tova_pch_tests CXX_COMPILER_LAUNCHER)
  list(INSERT launcher 3 --pch-code)
  set_property(TARGET tova_pch_tests PROPERTY CXX_COMPILER_LAUNCHER "${launcher}")
  set(header "${CMAKE_BINARY_DIR}/CMakeFiles/tova_pch_tests.dir/cmake_pch.hxx.gch")
  set(code "${CMAKE_BINARY_DIR}/generated/test_pch_code.o")
  add_custom_command(OUTPUT "${code}"
    COMMAND "${TOVALINE_TEST_CXX}" ${TOVALINE_TEST_OPTIMIZATION} -pthread -ffunction-sections -fdata-sections
            -c "${header}" -o "${code}"
    DEPENDS "${header}"
    COMMENT "Compiling the code of the tests' precompiled header"
    VERBATIM)
  set_source_files_properties("${code}" PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  set_property(GLOBAL PROPERTY TOVA_TEST_PCH_CODE "${code}")
endfunction()

# The tests' anchor (made on first use, once the tests are enabled): the libraries' headers, the
# headers above and GoogleTest, with the test programs' flags.
function(tova_speed_up_test target)
  if(TOVALINE_PCH)
    if(NOT TARGET tova_pch_tests)
      add_library(tova_pch_tests OBJECT "${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp")
      target_link_libraries(tova_pch_tests PRIVATE tova_base GTest::gtest)
      tova_test_definitions(tova_pch_tests)
      target_precompile_headers(tova_pch_tests PRIVATE ${TOVA_PCH_HEADERS} ${TOVA_TEST_PCH_HEADERS} <gtest/gtest.h>)
      tova_test_pch_code()
    endif()
    target_precompile_headers(${target} REUSE_FROM tova_pch_tests)
  endif()
  if(TOVALINE_UNITY_BUILD)
    tova_unity_build(${target} ${TOVALINE_TEST_UNITY_BATCH_SIZE})
  endif()
endfunction()
