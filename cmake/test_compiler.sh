#!/bin/sh
# Compiles a test program's source with another compiler than the build's (clang where the build
# uses gcc): the test sources are compiled unoptimised, and there clang takes about half of gcc's
# time and memory, while the libraries keep the build's compiler. Arguments: that compiler, the
# build's launcher or "-", optionally --pch-code (a precompiled header made here carries the code
# of its inline functions, see tova_test_pch_code in build_speed.cmake), then the build's compiler
# and its arguments, of which gcc's own are left out.
compiler=$1
launcher=$2
pch_code=0
if [ "$3" = --pch-code ]; then
  pch_code=1
  shift
fi
shift 3
header=0
output=
previous=
for arg do
  shift
  case $arg in
    --param=ggc-*|-Wno-subobject-linkage) ;;
    *) set -- "$@" "$arg" ;;
  esac
  if [ "$previous" = -x ] && [ "$arg" = c++-header ]; then header=1; fi
  if [ "$previous" = -o ]; then output=$arg; fi
  previous=$arg
done
# The precompiled header is made with `-include` of the header it is made from, as gcc's is; clang
# would read the header made before, stale or gcc's, in its place.
if [ "$header" = 1 ] && [ -n "$output" ]; then
  rm -f "$output"
  if [ "$pch_code" = 1 ]; then
    set -- "$@" -fpch-instantiate-templates -fpch-codegen
  fi
fi
if [ "$launcher" = - ]; then
  exec "$compiler" "$@"
fi
exec "$launcher" "$compiler" "$@"
