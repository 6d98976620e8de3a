# Build-time generation: the icon (tools/make_icon), the sounds (tools/make_sounds), the front-end
# bundle (ui/build.mjs, esbuild from ui/node_modules) and the embedding of its output
# (tools/embed_assets, brotli). Produces the static library tova_embedded_data.

pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(PNG REQUIRED)

set(TOVA_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(TOVA_ICON_DIR "${TOVA_GENERATED_DIR}/icon")
set(TOVA_SOUNDS_DIR "${TOVA_GENERATED_DIR}/sounds")
set(TOVA_UI_DIST "${TOVA_GENERATED_DIR}/ui-dist")
# Quality 11 is brotli's best; it costs some seconds of build time only when the front end changes.
set(TOVALINE_ASSET_QUALITY 11 CACHE STRING "Brotli quality (0-11) of the embedded front-end files")

# The generators run on the build machine.
add_executable(tova_make_icon "${CMAKE_SOURCE_DIR}/tools/make_icon.cpp")
target_link_libraries(tova_make_icon PRIVATE PNG::PNG)
add_executable(tova_make_sounds "${CMAKE_SOURCE_DIR}/tools/make_sounds.cpp")
add_executable(tova_embed_assets "${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp")
target_include_directories(tova_embed_assets PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(tova_embed_assets PRIVATE PkgConfig::BROTLI_ENC Threads::Threads)
foreach(tool tova_make_icon tova_make_sounds tova_embed_assets)
  target_compile_options(${tool} PRIVATE -Wall -Wextra)
endforeach()

set(TOVA_ICON_FILES "${TOVA_ICON_DIR}/icon.rgba" "${TOVA_ICON_DIR}/icon.png" "${TOVA_ICON_DIR}/favicon.ico")
add_custom_command(
  OUTPUT ${TOVA_ICON_FILES}
  COMMAND tova_make_icon "${TOVA_ICON_DIR}"
  DEPENDS tova_make_icon
  COMMENT "Drawing the application icon"
  VERBATIM)

set(TOVA_SOUND_NAMES clipboard-pluck clipboard-tap clipboard-tick receive-soft receive-chime receive-bright)
list(TRANSFORM TOVA_SOUND_NAMES PREPEND "${TOVA_SOUNDS_DIR}/" OUTPUT_VARIABLE TOVA_SOUND_FILES)
list(TRANSFORM TOVA_SOUND_FILES APPEND ".wav")
add_custom_command(
  OUTPUT ${TOVA_SOUND_FILES}
  COMMAND tova_make_sounds "${TOVA_SOUNDS_DIR}"
  DEPENDS tova_make_sounds
  COMMENT "Synthesising the notification sounds"
  VERBATIM)

# The front-end bundle.
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  message(FATAL_ERROR "node not found: the front end is built with Node.js; run scripts/setup.sh first")
endif()
if(NOT EXISTS "${CMAKE_SOURCE_DIR}/ui/node_modules")
  message(FATAL_ERROR "ui/node_modules missing: run scripts/setup.sh first (it installs the front end's packages)")
endif()
# Every file of ui/ feeds the bundle except the installed packages, the tests and build output.
# Folders are listed here once; the files inside them are re-listed on every build.
file(GLOB TOVA_UI_INPUTS CONFIGURE_DEPENDS LIST_DIRECTORIES false "${CMAKE_SOURCE_DIR}/ui/*")
file(GLOB TOVA_UI_FOLDERS LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/ui/*")
foreach(folder ${TOVA_UI_FOLDERS})
  get_filename_component(name "${folder}" NAME)
  if(IS_DIRECTORY "${folder}" AND NOT name MATCHES "^(node_modules|test|testing|dist.*)$")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*")
    list(APPEND TOVA_UI_INPUTS ${files})
  endif()
endforeach()
# npm rewrites this file on every install, so new or changed packages rebuild the bundle.
if(EXISTS "${CMAKE_SOURCE_DIR}/ui/node_modules/.package-lock.json")
  list(APPEND TOVA_UI_INPUTS "${CMAKE_SOURCE_DIR}/ui/node_modules/.package-lock.json")
endif()

set(TOVA_UI_STAMP "${TOVA_GENERATED_DIR}/ui-dist.stamp")
add_custom_command(
  OUTPUT "${TOVA_UI_STAMP}"
  # A fresh folder each time: files of an older build (old content-hashed names) must not be embedded.
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${TOVA_UI_DIST}"
  COMMAND "${NODE_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/ui/build.mjs" --out "${TOVA_UI_DIST}"
          --favicon "${TOVA_ICON_DIR}/favicon.ico"
  # The sounds are served from "/sounds/" beside the bundle.
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${TOVA_UI_DIST}/sounds"
  COMMAND "${CMAKE_COMMAND}" -E copy ${TOVA_SOUND_FILES} "${TOVA_UI_DIST}/sounds/"
  COMMAND "${CMAKE_COMMAND}" -E touch "${TOVA_UI_STAMP}"
  DEPENDS ${TOVA_UI_INPUTS} "${CMAKE_SOURCE_DIR}/ui/build.mjs" "${TOVA_ICON_DIR}/favicon.ico" ${TOVA_SOUND_FILES}
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui"
  COMMENT "Bundling the front end"
  VERBATIM)

# The embedding: one blob (paths and brotli streams) and a source that pulls it and the icon in
# with .incbin.
set(TOVA_EMBEDDED_CPP "${TOVA_GENERATED_DIR}/embedded_data.cpp")
set(TOVA_EMBEDDED_BLOB "${TOVA_GENERATED_DIR}/web_assets.bin")
add_custom_command(
  OUTPUT "${TOVA_EMBEDDED_CPP}" "${TOVA_EMBEDDED_BLOB}"
  COMMAND tova_embed_assets --dist "${TOVA_UI_DIST}" --icon-dir "${TOVA_ICON_DIR}"
          --out-cpp "${TOVA_EMBEDDED_CPP}" --out-blob "${TOVA_EMBEDDED_BLOB}" --quality ${TOVALINE_ASSET_QUALITY}
  DEPENDS tova_embed_assets "${TOVA_UI_STAMP}" ${TOVA_ICON_FILES}
  COMMENT "Compressing and embedding the front end"
  VERBATIM)

add_library(tova_embedded_data STATIC "${TOVA_EMBEDDED_CPP}")
# The object holds the blob and icon through .incbin, which the compiler's dependency scan misses.
set_source_files_properties("${TOVA_EMBEDDED_CPP}" PROPERTIES
  OBJECT_DEPENDS "${TOVA_EMBEDDED_BLOB};${TOVA_ICON_DIR}/icon.rgba;${TOVA_ICON_DIR}/icon.png")
target_include_directories(tova_embedded_data PRIVATE "${CMAKE_SOURCE_DIR}/src")
set_target_properties(tova_embedded_data PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The asset table's tests compress fixtures of their own; the encoder stays out of the program. The
# test executables are defined after this file, hence the deferred call.
function(tova_link_asset_test_encoder)
  if(TARGET tests_app_config)
    target_link_libraries(tests_app_config PRIVATE PkgConfig::BROTLI_ENC)
    # The sound tests run the generator again to check that it is deterministic.
    add_dependencies(tests_app_config tova_make_sounds)
    target_compile_definitions(tests_app_config PRIVATE TOVALINE_MAKE_SOUNDS="$<TARGET_FILE:tova_make_sounds>")
  endif()
endfunction()
cmake_language(DEFER CALL tova_link_asset_test_encoder)
