#!/usr/bin/env bash
# Soak run of the frame path: the real program in a window under Xvfb and its own D-Bus session,
# 1280x720 pictures posted to `vcam` at 30 fps, a ring reader and a camera FIFO reader beside it,
# the host's resident memory reported every minute. Exit 0 when there was no error and the memory
# grew by less than 1 MB after the first minute.
#
#   bench/soak.sh [SECONDS]        default 1800 (30 minutes)
#   SOAK_BUILD_DIR=build/other bench/soak.sh 600
#
# Builds mirelvanta-soak (and the program) in SOAK_BUILD_DIR, default build/dev (the dev preset).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-1800}
case $seconds in '' | *[!0-9]*) echo "usage: bench/soak.sh [SECONDS]" >&2; exit 2 ;; esac
build=${SOAK_BUILD_DIR:-build/dev}
. scripts/build-env.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset dev -B "$build" >/dev/null
fi
cmake --build "$build" --target mirelvanta-soak
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  "$build/bench/mirelvanta-soak" --seconds "$seconds"
