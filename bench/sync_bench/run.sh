#!/bin/sh
# Starts the test Dovecot for a build folder, runs the benchmarks (whole
# processes of ours against mbsync on all cores with the growth to 100,000
# messages, the same pinned to two cores, then the command path against the
# engine), stops it.
# Usage: bench/sync_bench/run.sh [build folder, default build/release]
# Figures mean something only from a build without sanitizers:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
#   cmake --build build/release --target sync_bench sync_command_bench orvan-call
# The mail takes about 12 GB in /tmp while a run lasts.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
state=$build/tests/services
services="/usr/bin/python3 $root/tests/services/services.py --state $state"
$services start certs
$services start dovecot
trap '$services stop dovecot; $services stop certs' EXIT
"$build/bench/sync_bench/sync_bench" --growth
"$build/bench/sync_bench/sync_bench" --cores 0,1
"$build/bench/sync_bench/sync_command_bench"
