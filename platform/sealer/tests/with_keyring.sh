#!/bin/sh
# Runs a test program against a private Secret Service: its own session bus
# (dbus-run-session) and a gnome-keyring-daemon with an unlocked login keyring,
# all under a temporary home that is removed afterwards. The daemon is stopped
# by its PID as reported by the bus, asked after the test: right after start-up
# the daemon may not have taken its name yet. Its output goes nowhere, so a
# daemon that outlives the run never holds the test runner's pipe open.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 program [args...]" >&2; exit 2; }
command -v gnome-keyring-daemon >/dev/null || { echo "gnome-keyring-daemon is missing (scripts/setup installs it)" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"

HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" \
ORVAN_REQUIRE_SECRET_SERVICE=1 \
    dbus-run-session -- sh -c '
        printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
        status=0
        "$@" || status=$?
        pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
              org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets \
              2>/dev/null | awk "{print \$2}")
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
        exit $status
    ' sh "$@"
