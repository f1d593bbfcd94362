#!/usr/bin/env bash
# Builds the program and packs the release: the .deb and the per-user archive, each with its SHA-256.
#   packaging/package.sh [BUILD_DIR]      default build/release (the release preset)
# A build folder made with another preset (for example a test build) is packed as it is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
. scripts/build-env.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  [ "$build" = build/release ] || { echo "package.sh: $build is not configured" >&2; exit 1; }
  cmake --preset release >/dev/null
fi
cmake --build "$build" --target mirelvanta-app
rm -rf "$build/packages"
(cd "$build" && cpack -C "${CPACK_CONFIGURATION:-Release}" --config CPackConfig.cmake >/dev/null)
ls -1 "$build"/packages/*.deb "$build"/packages/*.tar.gz
