#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the C++ sources of one or more compile databases, one
# process per core, and fails on any finding.
#   scripts/clang-tidy.sh [build-dir...]      (default build/dev)
# A source in several databases is checked once, with the first that has it. (The Windows-only sources
# are not checked yet: through the mingw build's database clang takes mingw's win32-thread libstdc++,
# which has no std::mutex, and rejects parts of its COM headers.)
# By default it checks the product sources; CLANG_TIDY_SCOPE=all adds the tests, benchmarks and
# end-to-end programs.
# clang-tidy 22 leaves system headers out of its matching, which is most of the cost: with clang-tidy 16
# one source using nlohmann/json or <regex> took three minutes on this machine, with 22 about thirty
# seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
(($#)) || set -- build/dev
tidy=${CLANG_TIDY:-clang-tidy-22}
jobs=${CLANG_TIDY_JOBS:-$(nproc)}
command -v "$tidy" >/dev/null || { echo "clang-tidy: $tidy not found (bash scripts/setup.sh installs it)" >&2; exit 1; }
for build in "$@"; do
  [ -f "$build/compile_commands.json" ] || {
    echo "clang-tidy: no $build/compile_commands.json (configure the build first)" >&2
    exit 1
  }
done

if [ "${CLANG_TIDY_SCOPE:-product}" = all ]; then
  scope='^(host|vcam|frame_ring|local_service|tools|bench|tests|fuzz)/'
  tests='^$'
else
  scope='^(host/src|vcam/src|frame_ring/src|local_service|tools/mirelvanta_ring|tools/mirelvanta_release)/'
  tests='/(tests|testing|bench)/'
fi

root=$(pwd -P)
# "build-dir<TAB>source" for each source, with the first database that has it.
mapfile -t work < <(python3 - "$root" "$scope" "$tests" "$@" <<'EOF'
import json, re, sys
root, scope, tests, builds = sys.argv[1], re.compile(sys.argv[2]), re.compile(sys.argv[3]), sys.argv[4:]
seen = set()
for build in builds:
    for entry in json.load(open(f"{build}/compile_commands.json")):
        source = entry["file"]
        if source.startswith(root + "/"):
            source = source[len(root) + 1:]
        if source in seen or not scope.search(source) or tests.search(source):
            continue
        seen.add(source)
        print(f"{build}\t{source}")
EOF
)
((${#work[@]})) || { echo "clang-tidy: no sources in $*" >&2; exit 1; }

export CLANG_TIDY_RUN="$tidy --quiet"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export out
start=$SECONDS
# One output file per source, so that parallel runs never interleave their lines. A source clang-tidy
# cannot process at all (exit status above 1 with no finding) is a failure too.
printf '%s\n' "${work[@]}" | xargs -P "$jobs" -d '\n' -I{} sh -c '
  build=${1%%	*} source=${1#*	}
  log="$out/$(printf %s "$source" | tr / _).log"
  $CLANG_TIDY_RUN -p "$build" "$source" >"$log" 2>"$log.err" || echo "$source: clang-tidy exit $?" >>"$log.status"
' _ {}

findings=$(cat "$out"/*.log | grep -E '^/.*: (warning|error): .*\[[a-z].*\]$' | sed "s|^$root/||" | sort -u || true)
echo "clang-tidy: ${#work[@]} files in $((SECONDS - start)) s"
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy: $(echo "$findings" | wc -l) findings" >&2
  exit 1
fi
if compgen -G "$out/*.status" >/dev/null; then
  cat "$out"/*.status "$out"/*.err >&2
  echo "clang-tidy: some sources could not be processed" >&2
  exit 1
fi
