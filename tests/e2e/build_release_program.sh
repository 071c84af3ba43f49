#!/bin/sh
# Builds the program the end-to-end test drives: a release build (the
# optimiser on, no sanitizers) that still has the automation switch and the
# test CA seam, which only builds with the tests have. Only the program's
# own target is built; the compile cache makes a second run short.
#
#   build_release_program.sh SOURCE_DIR BUILD_DIR JOBS
set -eu
[ $# -eq 3 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR JOBS" >&2; exit 2; }
src=$1 build=$2 jobs=$3
# Warnings fail this build in CI (CI set), as they fail the sanitizer build:
# the optimiser sees through more of the code and warns where the sanitizer
# build does not.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DORVAN_BUILD_TESTS=ON -DORVAN_SANITIZE=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target orvan
