#!/bin/sh
# Starts the test Dovecot for a build folder, runs the benchmarks (the engine
# against mbsync, then the command path against the engine), stops it.
# Usage: bench/sync_bench/run.sh [build folder, default build/bench]
# Figures mean something only from a build without sanitizers:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target sync_bench sync_command_bench
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
state=$build/tests/services
services="/usr/bin/python3 $root/tests/services/services.py --state $state"
$services start certs
$services start dovecot
trap '$services stop dovecot; $services stop certs' EXIT
"$build/bench/sync_bench/sync_bench"
"$build/bench/sync_bench/sync_command_bench"
