# The update service the update check asks: an https origin (scheme, host, optional port, no path,
# query, fragment or user info), fixed at build time. Empty by default: such a build never contacts
# an update service, and the check answers "update_check_unavailable". Nothing at run time (no
# environment variable, no file) changes it.
set(TOVALINE_UPDATE_BASE_URL "" CACHE STRING
  "Origin of the update service, e.g. https://updates.example.org (empty: no update check)")

set(_tova_update_url "${TOVALINE_UPDATE_BASE_URL}")
if(NOT _tova_update_url STREQUAL "")
  set(_tova_label "[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?")
  set(_tova_domain "${_tova_label}(\\.${_tova_label})*")
  set(_tova_ipv6 "\\[[0-9A-Fa-f:.]+\\]")
  if(NOT _tova_update_url MATCHES "^https://(${_tova_domain}|${_tova_ipv6})(:([0-9]+))?$")
    message(FATAL_ERROR "TOVALINE_UPDATE_BASE_URL must be an https origin without a path "
      "(https://host or https://host:port), not \"${_tova_update_url}\"")
  endif()
  if(_tova_update_url MATCHES ":([0-9]+)$")
    set(_tova_port "${CMAKE_MATCH_1}")
    string(LENGTH "${_tova_port}" _tova_port_length)
    if(_tova_port_length GREATER 5 OR _tova_port LESS 1 OR _tova_port GREATER 65535)
      message(FATAL_ERROR "TOVALINE_UPDATE_BASE_URL has a port outside 1 to 65535: \"${_tova_update_url}\"")
    endif()
  endif()
endif()

# Only the fetch's own source sees the value, and it is compiled alone (a definition of one source
# cannot share a batch with the others).
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/app_service_commands/update_fetch.cpp" PROPERTIES
  COMPILE_DEFINITIONS "TOVALINE_UPDATE_BASE_URL=\"${_tova_update_url}\""
  SKIP_UNITY_BUILD_INCLUSION ON)
