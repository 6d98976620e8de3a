# The form of the update service's origin (cmake/update_service.cmake): empty, or "https://", a
# host (a domain or IPv4 address, or an IPv6 address in brackets) and an optional port from 1 to
# 65535; no user info, path, query or fragment, so the manifest paths append to it as they are.
# Usable in script mode too (the test of this rule runs it there).
function(tova_check_update_origin origin)
  if(origin STREQUAL "")
    return()
  endif()
  set(label "[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?")
  set(domain "${label}(\\.${label})*")
  set(ipv6 "\\[[0-9A-Fa-f:.]+\\]")
  if(NOT origin MATCHES "^https://(${domain}|${ipv6})(:[0-9]+)?$")
    message(FATAL_ERROR "TOVALINE_UPDATE_BASE_URL must be an https origin without a path "
      "(https://host or https://host:port), not \"${origin}\"")
  endif()
  if(origin MATCHES ":([0-9]+)$")
    set(port "${CMAKE_MATCH_1}")
    string(LENGTH "${port}" digits)
    if(digits GREATER 5 OR port LESS 1 OR port GREATER 65535)
      message(FATAL_ERROR "TOVALINE_UPDATE_BASE_URL has a port outside 1 to 65535: \"${origin}\"")
    endif()
  endif()
endfunction()
