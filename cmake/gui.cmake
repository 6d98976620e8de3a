# The GTK/WebKit host: one shared module from src/platform/linux/, loaded with dlopen only by the runs
# that show windows.
#
# Also run as a script (cmake -P) to turn the drag-region script into a C++ source: INPUT, OUTPUT.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  "
         bytes "${bytes}")
  file(WRITE "${OUTPUT}" "// Generated from ui/drag-region.js by cmake/gui.cmake.\n"
    "#include \"platform/page_scripts.h\"\n\nnamespace tova {\n\nnamespace {\n"
    "constexpr char kDragRegionScript[] = {\n  ${bytes}0};\n}  // namespace\n\n"
    "std::string_view drag_region_script() { return {kDragRegionScript, sizeof kDragRegionScript - 1}; }\n\n"
    "}  // namespace tova\n")
  return()
endif()

pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# The tray (an Ayatana application indicator).
pkg_check_modules(GTK_TRAY REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

file(GLOB_RECURSE TOVA_GUI_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/platform/linux/*.cpp")
# The X11 clipboard (linux/x11/) is part of the platform library, not of the GTK module.
list(FILTER TOVA_GUI_SOURCES EXCLUDE REGEX "/src/platform/linux/x11/")
list(FILTER TOVA_GUI_SOURCES EXCLUDE REGEX "/src/platform/linux/secret/")
# So is the notification center on the session bus.
list(FILTER TOVA_GUI_SOURCES EXCLUDE REGEX "/src/platform/linux/dbus/")
# So is the multicast DNS facility.
list(FILTER TOVA_GUI_SOURCES EXCLUDE REGEX "/src/platform/linux/mdns_udp\\.cpp$")
add_library(tovaline_gui MODULE ${TOVA_GUI_SOURCES})
# Our headers only: the module links none of our libraries (a second copy of their process-wide
# state would split the program); what it needs comes in through gui::Services.
target_include_directories(tovaline_gui PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(tovaline_gui PRIVATE PkgConfig::GTK_WEBKIT PkgConfig::GTK_TRAY Threads::Threads)
target_compile_options(tovaline_gui PRIVATE -Wall -Wextra -Wno-unused-parameter
  $<$<CONFIG:Check>:-Wno-maybe-uninitialized>)
target_link_options(tovaline_gui PRIVATE -Wl,--no-undefined)
set_target_properties(tovaline_gui PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  # Next to the executable, where the loader looks for it.
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# The drag-region script goes into the executable (the platform library) as text; the executable
# hands it to every web view.
set(TOVA_DRAG_REGION_JS "${CMAKE_SOURCE_DIR}/ui/drag-region.js")
set(TOVA_DRAG_REGION_CPP "${CMAKE_BINARY_DIR}/generated/drag_region_script.cpp")
add_custom_command(
  OUTPUT "${TOVA_DRAG_REGION_CPP}"
  COMMAND "${CMAKE_COMMAND}" -DINPUT=${TOVA_DRAG_REGION_JS} -DOUTPUT=${TOVA_DRAG_REGION_CPP}
          -P "${CMAKE_SOURCE_DIR}/cmake/gui.cmake"
  DEPENDS "${TOVA_DRAG_REGION_JS}" "${CMAKE_SOURCE_DIR}/cmake/gui.cmake"
  COMMENT "Embedding the drag-region script"
  VERBATIM)
target_sources(tova_platform PRIVATE "${TOVA_DRAG_REGION_CPP}")

# The executable and the platform tests load the module at run time, so they build it; the tests
# find it by its path. Both targets are defined after this file, hence the deferred call.
function(tova_wire_gui_module)
  if(TARGET tovaline)
    add_dependencies(tovaline tovaline_gui)
  endif()
  if(TARGET tests_platform)
    add_dependencies(tests_platform tovaline_gui)
    target_compile_definitions(tests_platform PRIVATE TOVALINE_GUI_MODULE="$<TARGET_FILE:tovaline_gui>")
    # The window checks read window properties from the X server.
    pkg_check_modules(TOVA_X11 REQUIRED IMPORTED_TARGET x11)
    target_link_libraries(tests_platform PRIVATE PkgConfig::TOVA_X11)
  endif()
endfunction()
cmake_language(DEFER CALL tova_wire_gui_module)
