#!/bin/sh
# Builds what the mail budgets need in the program's own engine (a release
# build with the tests' automation switch, orvan-call and the bench), starts
# the test Dovecot for the program's account and runs the budgets in
# Chromium and in the program's WebKitGTK under a display, a session bus and
# a keyring.
# Usage: bench/web/run-webkit.sh [build folder, default build/bench] [mail-budgets options]
# The build folder is a release build (no sanitizers): figures of another
# build say nothing about the goals.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
[ $# -gt 0 ] && shift
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAN_BUILD_TESTS=ON \
      -DORVAN_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target orvan orvan-call web_bench
state=$build/tests/services
services="/usr/bin/python3 $root/tests/services/services.py --state $state"
$services start certs
$services start dovecot
trap '$services stop dovecot; $services stop certs' EXIT
dist=$(sed -n 's/^ORVAN_WEB_DIST:INTERNAL=//p' "$build/CMakeCache.txt")
NODE_PATH=$root/web/node_modules ORVAN_WEB_DIST=$dist ORVAN_WEB_FAKE=$build/web/test/fake/bridge-fake.js \
xvfb-run -a -s "-screen 0 1400x900x24" "$root/platform/sealer/tests/with_keyring.sh" \
    node "$build/web/bench/mail-budgets.js" "$@" --webkit "$build" --services "$state/endpoints.env"
