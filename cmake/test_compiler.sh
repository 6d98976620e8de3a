#!/bin/sh
# Compiles a test program's source with another compiler than the build's (clang where the build
# uses gcc): the test sources are compiled unoptimised, and there clang takes about half of gcc's
# time and memory, while the libraries keep the build's compiler. Arguments: that compiler, the
# build's launcher or "-", then the build's compiler and its arguments, of which gcc's own are left
# out.
compiler=$1
launcher=$2
shift 3
for arg do
  shift
  case $arg in
    --param=ggc-*|-Wno-subobject-linkage) ;;
    *) set -- "$@" "$arg" ;;
  esac
done
if [ "$launcher" = - ]; then
  exec "$compiler" "$@"
fi
exec "$launcher" "$compiler" "$@"
