# The modules' dependency order, checked in script mode (cmake -DSOURCE_DIR=... -P this file):
# every module that a module lists in its DEPS or names in an #include line of its sources comes
# before it in CMakeLists.txt's tova_module list, every folder under src/ is in that list, and the
# README's module table names the modules in the same order. A lower module that needs a higher one
# reaches it through a hook that start-up installs, never by an include.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "module_order.cmake: SOURCE_DIR is not set")
endif()

file(READ "${SOURCE_DIR}/CMakeLists.txt" lists)
# A call starts a line; the first line too.
string(PREPEND lists "\n")
# One entry per tova_module call: its name and arguments (DEPS has no parentheses of its own).
string(REGEX MATCHALL "\ntova_module\\([a-z_0-9]+[^)]*\\)" calls "${lists}")
set(order)
foreach(call IN LISTS calls)
  string(REGEX REPLACE "^\ntova_module\\(([a-z_0-9]+).*" "\\1" name "${call}")
  list(APPEND order "${name}")
  set(call_${name} "${call}")
endforeach()

set(problems)
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/src/${folder}" AND NOT folder IN_LIST order)
    list(APPEND problems "src/${folder} is not in CMakeLists.txt's tova_module list")
  endif()
endforeach()

foreach(name IN LISTS order)
  list(FIND order "${name}" own)
  # Its DEPS: the targets named tova_<module> among them.
  string(REGEX MATCHALL "tova_[a-z_0-9]+" targets "${call_${name}}")
  foreach(target IN LISTS targets)
    string(REGEX REPLACE "^tova_" "" used "${target}")
    list(FIND order "${used}" at)
    if(at GREATER_EQUAL own AND NOT used STREQUAL name)
      list(APPEND problems "${name} lists ${target} in its DEPS, but ${used} comes after it")
    endif()
  endforeach()
  # Its sources' includes of other modules' headers.
  file(GLOB_RECURSE sources "${SOURCE_DIR}/src/${name}/*.h" "${SOURCE_DIR}/src/${name}/*.cpp"
       "${SOURCE_DIR}/src/${name}/*.inc")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_0-9]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_0-9]+)/.*" "\\1" used "${line}")
      if(used STREQUAL name)
        continue()
      endif()
      list(FIND order "${used}" at)
      if(at GREATER_EQUAL own)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        list(APPEND problems "${name} uses ${used}, which comes after it (${shown})")
      endif()
    endforeach()
  endforeach()
endforeach()

# The README's module table: the back-quoted names in the first cell of each row, in row order.
file(STRINGS "${SOURCE_DIR}/README.md" rows REGEX "^\\| `[a-z_0-9]+`")
set(readme)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\|([^|]*)\\|.*" "\\1" cell "${row}")
  string(REGEX MATCHALL "`[a-z_0-9]+`" names "${cell}")
  foreach(quoted IN LISTS names)
    string(REPLACE "`" "" module "${quoted}")
    list(APPEND readme "${module}")
  endforeach()
endforeach()
if(NOT readme STREQUAL order)
  string(REPLACE ";" " " shown_readme "${readme}")
  string(REPLACE ";" " " shown_order "${order}")
  list(APPEND problems "the README's module table (${shown_readme}) is not in CMakeLists.txt's order (${shown_order})")
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "module order:\n  ${text}")
endif()
list(LENGTH order count)
message(STATUS "module order: ${count} modules, each after the modules it uses")
