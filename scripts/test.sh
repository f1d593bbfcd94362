#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: native debug, sanitizers, the Windows cross-build
# under Wine, the fuzzers for a bounded time, and the UI. A failed stage does not stop the later ones:
# every stage's result and time is reported at the end, and the exit status is non-zero if any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
summary=$(mktemp)
results=$(mktemp)
# One line per stage that ran: its name, ok or FAILED, its seconds.
report() {
  [ -s "$results" ] || return 0
  echo "== stages"
  awk '{ printf "  %-8s %-6s %5d s\n", $1, $2, $3; total += $3 } END { printf "  %-8s %-6s %5d s\n", "total", "", total }' \
    "$results"
  awk '/tests passed/ { for (i = 1; i <= NF; i++) if ($i == "out") { total += $(i + 2); failed += $(i - 3) } }
       END { printf "%d passed, %d failed\n", total - failed, failed }' "$summary"
  : >"$results"
}
trap 'report; rm -f "$summary" "$results"' EXIT

bash scripts/setup.sh
. scripts/build-env.sh
# Runs a ctest preset and keeps its totals for the closing line.
run_ctest() {
  local log status=0
  log=$(mktemp)
  ctest --preset "$1" 2>&1 | tee "$log" || status=$?
  grep -E 'tests passed|tests failed' "$log" >>"$summary" || true
  rm -f "$log"
  return "$status"
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; }

# Runs one stage's function in a subshell that stops at its first failure, and records the result.
# (errexit is off for a whole function called as a condition, hence the subshell outside one.)
stage() {
  local name=$1 heading=$2 start=$SECONDS status=0
  shift 2
  echo "== $name: $heading"
  set +e
  (set -e; "$@")
  status=$?
  set -e
  echo "$name $([ "$status" = 0 ] && echo ok || echo FAILED) $((SECONDS - start))" >>"$results"
  if ((status != 0)); then
    failed_stages+=" $name"
    echo "== $name FAILED (exit $status); going on with the next stage"
  fi
}
failed_stages=

dev() {
  build dev
  run_ctest dev
}

tidy() { bash scripts/clang-tidy.sh build/dev; }

e2e() {
  # These tests run the local service on the ports the build names; the lock keeps another user of those
  # ports on this machine (a second suite, the headless journey, the feed benchmark) waiting meanwhile.
  exec {service_lock}>"${TMPDIR:-/tmp}/mirelvanta-service.lock"
  flock "$service_lock"
  run_ctest e2e
}

asan() {
  build asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest asan
}

tsan() {
  build tsan
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt run_ctest tsan
}

mingw() {
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/mirelvanta-wine.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
  trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  build mingw
  run_ctest mingw
}

fuzz() {
  build fuzz
  local failed=0
  for fuzzer in build/fuzz/fuzz/*_fuzzer; do
    [ -x "$fuzzer" ] || continue
    corpus=$(mktemp -d)
    seeds=fuzz/corpus/$(basename "$fuzzer")  # committed seeds, read but never written
    [ -d "$seeds" ] || seeds=
    "$fuzzer" -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=2048 "$corpus" $seeds 2>&1 | tail -3 ||
      { echo "$(basename "$fuzzer") failed"; failed=1; }
    rm -rf "$corpus"
  done
  return "$failed"
}

ui() { (cd ui && npm test); }

stage dev "debug build, all tests" dev
stage tidy "clang-tidy over the product sources" tidy
stage e2e "the real program in a window under Xvfb" e2e
stage asan "AddressSanitizer + UndefinedBehaviorSanitizer" asan
stage tsan "concurrency tests" tsan
stage mingw "Windows cross-build, tests under Wine" mingw
stage fuzz "libFuzzer targets, bounded" fuzz
if [ -f ui/package.json ]; then
  stage ui "unit tests" ui
fi

report
if [ -n "$failed_stages" ]; then
  echo "failed stages:$failed_stages"
  exit 1
fi
