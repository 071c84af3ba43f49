#!/bin/sh
# Starts the test Dovecot for a build folder, runs the benchmarks (whole
# processes of ours against mbsync, three runs of each mix of mail, on all
# cores with the growth to 100,000 messages, the same pinned to two cores,
# then the command path against the engine), stops it. Arguments after the
# build folder go to both sync_bench runs (--mix small, --runs 5).
# Usage: bench/sync_bench/run.sh [build folder, default build/release] [sync_bench options]
# Figures mean something only from a build without sanitizers:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
#   cmake --build build/release --target sync_bench sync_command_bench orvan-call
# The mail takes about 3 GB of disk while a run lasts (printed at the end).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
if [ $# -gt 0 ]; then shift; fi
state=$build/tests/services
services="/usr/bin/python3 $root/tests/services/services.py --state $state"
# Stopping Dovecot removes its homes and all mail in them; the benchmarks'
# own folders go in one folder of this run. A benchmark removes both when it
# ends or is stopped by a signal; this is for one killed outright.
run_dir=$(mktemp -d /tmp/orvan-sync-bench-run-XXXXXX)
clean_up() {
    $services stop dovecot
    $services stop certs
    rm -rf "$run_dir"
}
trap clean_up EXIT
trap 'exit 1' INT TERM HUP
$services start certs
$services start dovecot
# Only the benchmarks' own folders: the server's processes cannot reach
# into a folder only we may enter.
TMPDIR="$run_dir" "$build/bench/sync_bench/sync_bench" --growth "$@"
TMPDIR="$run_dir" "$build/bench/sync_bench/sync_bench" --cores 0,1 "$@"
TMPDIR="$run_dir" "$build/bench/sync_bench/sync_command_bench"
