# The configure-time rule for TOVALINE_UPDATE_BASE_URL, run in script mode: each origin of the
# table checked by a cmake of its own (a refusal ends that cmake with an error).
#   cmake -P tests/app_service_commands/update_service_origin_test.cmake
if(DEFINED ORIGIN)
  include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/update_service_origin.cmake")
  tova_check_update_origin("${ORIGIN}")
  return()
endif()

# "yes" or "no", a bar, the origin.
set(cases
  "yes|"
  "yes|https://updates.example.org"
  "yes|https://updates.example.org:8443"
  "yes|https://a-b.example:1"
  "yes|https://127.0.0.1:65535"
  "yes|https://[2001:db8::1]:443"
  "yes|https://[::1]"
  "no|http://updates.example.org"
  "no|ftp://updates.example.org"
  "no|HTTPS://updates.example.org"
  "no|updates.example.org"
  "no|https://"
  "no|https://updates.example.org/"
  "no|https://updates.example.org/updates"
  "no|https://updates.example.org?x=1"
  "no|https://updates.example.org#top"
  "no|https://user@updates.example.org"
  "no|https://user:secret@updates.example.org"
  "no|https://updates.example.org:"
  "no|https://updates.example.org:0"
  "no|https://updates.example.org:65536"
  "no|https://updates.example.org:0000443"
  "no|https://[::1]:70000"
  "no|https://-updates.example.org"
  "no|https://updates..example.org"
  "no|https://updates example.org"
  "no|https://updates.example.org\"")
set(failures 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} expected)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${case}" ${start} -1 origin)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DORIGIN=${origin}" -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(got yes)
  else()
    set(got no)
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "origin \"${origin}\": accepted ${got}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} origins judged wrongly")
endif()
