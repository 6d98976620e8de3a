# The GoogleTest cases of a test program as a few CTest entries: each entry runs one group of the
# program's suites in one process (--gtest_filter), so that a program starts a few times rather than
# once per case. GoogleTest's own output (shown by --output-on-failure) names a failing case.
#
# The groups are made when CTest starts, from the program's --gtest_list_tests (cached beside the
# program until it is rebuilt), by cmake/test_groups_add.cmake:
#   - a program's suites are packed in their listed order into groups of at most CASES cases;
#   - a suite of more than CASES cases is split into groups of consecutive cases;
#   - an entry is named PROGRAM:FIRST_SUITE, with "+N" when N more suites share it and "#K" for the
#     K-th part of a split suite, so `ctest -R SUITE` still finds a suite packed first in its group;
#   - COST is the entry's case count times CASE_MS, the program's usual time of a case in
#     milliseconds, in seconds: the longest first on a run without CTest's record of earlier times;
#   - an entry whose cases were all skipped is reported as skipped (the programs' main answers 77).
#
#   tova_test_groups(TARGET [EXCLUDE FILTER] [ALONE FILTER] [WHOLE SUITES] [CASES N] [CASE_MS MS] [TIMEOUT S])
# EXCLUDE is a negative --gtest_filter (without its leading "-") for the cases that run only through
# entries of their own. The cases ALONE matches (gtest patterns, ":" between them) each have an
# entry of their own, PROGRAM:SUITE.CASE: they need a process of their own (a suite whose cases
# share one window, where one case counts what the others leave behind). The suites WHOLE names
# (":" between them) are never split, however many cases they have: each is one entry, PROGRAM:SUITE,
# of its own (a suite whose cases share one start of the application, which each part would repeat).
set(TOVA_TEST_GROUPS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/test_groups_add.cmake")

function(tova_test_groups target)
  cmake_parse_arguments(G "" "EXCLUDE;ALONE;WHOLE;CASES;CASE_MS;TIMEOUT" "" ${ARGN})
  if(NOT G_CASES)
    set(G_CASES 40)
  endif()
  if(NOT G_CASE_MS)
    set(G_CASE_MS 300)
  endif()
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 900)
  endif()
  string(REGEX REPLACE "^tests_" "" short "${target}")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(TG_EXE [==[$<TARGET_FILE:${target}>]==])
set(TG_NAME [==[${short}]==])
set(TG_EXCLUDE [==[${G_EXCLUDE}]==])
set(TG_ALONE [==[${G_ALONE}]==])
set(TG_WHOLE [==[${G_WHOLE}]==])
set(TG_CASES ${G_CASES})
set(TG_CASE_MS ${G_CASE_MS})
set(TG_TIMEOUT ${G_TIMEOUT})
set(TG_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TG_LIST_FILE [==[${list_file}]==])
set(TG_SCRIPT [==[${TOVA_TEST_GROUPS_SCRIPT}]==])
set(TG_SETTINGS [==[${include_file}]==])
include([==[${TOVA_TEST_GROUPS_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
