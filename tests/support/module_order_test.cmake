# The module order check (cmake/module_order.cmake) on small trees of three modules, a < b < c:
# each case writes one tree and expects the check to pass or to name the fault.
#   cmake -DWORK_DIR=<scratch folder> -P tests/support/module_order_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR is not set")
endif()
set(check "${CMAKE_CURRENT_LIST_DIR}/../../cmake/module_order.cmake")
set(good_lists "project(x)\ntova_module(a DEPS tova_base)\n# b builds on a.\ntova_module(b DEPS tova_a\n  Fmt::fmt)\ntova_module(c DEPS tova_b tova_a)\n")
set(good_readme "| module | what |\n|---|---|\n| `a` | first |\n| `b`, `c` | the rest |\n")

# A tree: its CMakeLists.txt and README.md, and one source file a module each (b's includes a's
# header, c's b's), plus EXTRA_PATH holding EXTRA_TEXT when given.
function(write_tree dir lists readme)
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/CMakeLists.txt" "${lists}")
  file(WRITE "${dir}/README.md" "${readme}")
  file(WRITE "${dir}/src/a/a.h" "#pragma once\n#include <vector>\n")
  file(WRITE "${dir}/src/b/b.cpp" "#include \"b/b.h\"\n#include \"a/a.h\"\n")
  file(WRITE "${dir}/src/b/b.h" "#pragma once\n")
  file(WRITE "${dir}/src/c/deep/c.cpp" "  #  include \"b/b.h\"\n")
  if(ARGC GREATER 3)
    file(WRITE "${dir}/${ARGV3}" "${ARGV4}")
  endif()
endfunction()

set(failures 0)
# Each case: its name, the expected outcome (pass, or a text the refusal contains), then the tree.
function(expect name outcome)
  set(dir "${WORK_DIR}/${name}")
  write_tree("${dir}" ${ARGN})
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${dir} -P "${check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\n]+" " " out "${out}")
  if(outcome STREQUAL "pass")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: refused a good order: ${out}")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${name}: passed, expected a refusal naming \"${outcome}\"")
  else()
    string(FIND "${out}" "${outcome}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: refused without \"${outcome}\": ${out}")
    endif()
  endif()
endfunction()

expect(good_order pass "${good_lists}" "${good_readme}")
# A module including a header of one listed after it, at any depth of its folder.
expect(include_upward "a uses c, which comes after it (src/a/sub/x.cpp)" "${good_lists}" "${good_readme}"
       "src/a/sub/x.cpp" "#include <string>\n#include \"c/c.h\"\n")
expect(include_upward_in_header "b uses c, which comes after it (src/b/b2.h)" "${good_lists}" "${good_readme}"
       "src/b/b2.h" "#pragma once\n# include \"c/c.h\"\n")
# Includes of its own headers, system headers and names that are no module are no use of another.
expect(own_and_outside_includes pass "${good_lists}" "${good_readme}"
       "src/a/x.cpp" "#include \"a/a.h\"\n#include <c/c.h>\n#include \"zlib/z.h\"\n// #include \"c/c.h\" is written nowhere\n")
# A module whose DEPS names one listed after it.
string(REPLACE "tova_module(a DEPS tova_base)" "tova_module(a DEPS tova_base\n  tova_b)" deps_upward "${good_lists}")
expect(deps_upward "a lists tova_b in its DEPS, but b comes after it" "${deps_upward}" "${good_readme}")
# The same order written the other way round: b now uses c, which follows it.
set(swapped "tova_module(a DEPS tova_base)\ntova_module(c DEPS tova_a)\ntova_module(b DEPS tova_a)\n")
expect(swapped_modules "a uses b" "${swapped}" "| `a` | x |\n| `c` | x |\n| `b` | x |\n"
       "src/a/y.cpp" "#include \"b/b.h\"\n")
expect(include_of_later_listed "c uses b, which comes after it (src/c/deep/c.cpp)" "${swapped}"
       "| `a` | x |\n| `c` | x |\n| `b` | x |\n")
# A folder under src/ that no tova_module builds.
expect(folder_not_listed "src/d is not in CMakeLists.txt's tova_module list" "${good_lists}" "${good_readme}"
       "src/d/d.cpp" "\n")
# The README's table in another order, or without a module.
expect(readme_other_order "the README's module table (a c b)" "${good_lists}"
       "| `a` | first |\n| `c`, `b` | the rest |\n")
expect(readme_missing_module "the README's module table (a b)" "${good_lists}"
       "| `a` | first |\n| `b` | the rest |\n")
