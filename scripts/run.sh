#!/usr/bin/env bash
# Sets everything up and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
# Until the desktop window lands: publish a moving test pattern into the ring and read it back.
ring=build/release/tools/mirelvanta-ring
"$ring" publish --count 90 --fps 30 &
publisher=$!
sleep 1
"$ring" info
"$ring" read "${TMPDIR:-/tmp}/mirelvanta-frame.nv12" && echo "read one frame into ${TMPDIR:-/tmp}/mirelvanta-frame.nv12"
wait "$publisher"
