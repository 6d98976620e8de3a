# The update service the update check asks, fixed at build time. Empty by default: such a build
# never contacts an update service, and the check answers "update_check_unavailable". Nothing at
# run time (no environment variable, no file) changes it.
set(TOVALINE_UPDATE_BASE_URL "" CACHE STRING
  "Origin of the update service, e.g. https://updates.example.org (empty: no update check)")
include("${CMAKE_CURRENT_LIST_DIR}/update_service_origin.cmake")
tova_check_update_origin("${TOVALINE_UPDATE_BASE_URL}")

# Only the fetch's own source sees the value, and it is compiled alone (a definition of one source
# cannot share a batch with the others).
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/app_service_commands/update_fetch.cpp" PROPERTIES
  COMPILE_DEFINITIONS "TOVALINE_UPDATE_BASE_URL=\"${TOVALINE_UPDATE_BASE_URL}\""
  SKIP_UNITY_BUILD_INCLUSION ON)
