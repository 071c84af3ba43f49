#!/bin/sh
# Builds what the start benchmark needs (a release build with the tests'
# automation switch and orvan-call), starts the test Dovecot for it and runs
# the benchmark under a display, a session bus and a keyring.
# Usage: bench/start/run.sh [build folder, default build/bench] [start_bench.py options]
# BENCH=first_sync_bench.py runs the first-fetch benchmark instead, the same way.
# The build folder is a release build (no sanitizers): figures of another
# build say nothing about the goals.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
[ $# -gt 0 ] && shift
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAN_BUILD_TESTS=ON \
      -DORVAN_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target orvan orvan-call start_exec_stamp
state=$build/tests/services
services="/usr/bin/python3 $root/tests/services/services.py --state $state"
$services start certs
$services start dovecot
$services start smtp
trap '$services stop smtp; $services stop dovecot; $services stop certs' EXIT
xvfb-run -a -s "-screen 0 1280x800x24" "$root/platform/sealer/tests/with_keyring.sh" \
    /usr/bin/python3 "$root/bench/start/${BENCH:-start_bench.py}" "$build" \
    --services "$state/endpoints.env" "$@"
