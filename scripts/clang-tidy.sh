#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the C++ sources of a compile database, two at a time,
# and fails on any finding. Usage: scripts/clang-tidy.sh [build-dir] (default build/dev).
# By default it checks the product sources, which keeps the run within minutes on two cores;
# CLANG_TIDY_SCOPE=all adds the tests, benchmarks and end-to-end programs (about half an hour there).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
tidy=${CLANG_TIDY:-clang-tidy-16}
jobs=${CLANG_TIDY_JOBS:-2}
database=$build/compile_commands.json
[ -f "$database" ] || { echo "clang-tidy: no $database (configure the build first)" >&2; exit 1; }
command -v "$tidy" >/dev/null || { echo "clang-tidy: $tidy not found (bash scripts/setup.sh installs it)" >&2; exit 1; }

# Code that other work is changing at the moment stays out for now.
excluded='^(ui|host/src/virtual_camera|host/src/updater|local_service/realtime)/'
if [ "${CLANG_TIDY_SCOPE:-product}" = all ]; then
  scope='^(host|vcam|frame_ring|local_service|tools|bench|tests)/'
  tests='^$'
else
  scope='^(host/src|vcam/src|frame_ring/src|local_service|tools/mirelvanta_ring)/'
  tests='/(tests|testing|bench)/'
fi

root=$(pwd -P)
mapfile -t files < <(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    print(entry["file"])' "$database" | sed "s|^$root/||" | grep -E "$scope" | grep -Ev "$excluded" |
  grep -Ev "$tests" | sort -u)
((${#files[@]})) || { echo "clang-tidy: no sources in $database" >&2; exit 1; }

# clang 16 spells C++23 as c++2b, and libstdc++ 12 shows std::expected only where concepts are C++20's.
export CLANG_TIDY_RUN="$tidy --quiet -p $build --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L"
export CLANG_TIDY_RUN="$CLANG_TIDY_RUN --extra-arg=-Wno-unknown-warning-option"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export out
start=$SECONDS
# One output file per source, so that parallel runs never interleave their lines.
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
  '$CLANG_TIDY_RUN "$1" >"$out/$(printf %s "$1" | tr / _).log" 2>/dev/null || true' _ {}

# Findings in excluded code (reached through its headers) do not count.
findings=$(cat "$out"/*.log | grep -E '^/.*: (warning|error): .*\[[a-z].*\]$' | sed "s|^$root/||" |
           grep -Ev "$excluded" | sort -u || true)
echo "clang-tidy: ${#files[@]} files in $((SECONDS - start)) s"
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy: $(echo "$findings" | wc -l) findings" >&2
  exit 1
fi
