#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: native debug, sanitizers, the Windows cross-build
# under Wine, the fuzzers for a bounded time, and the UI.
set -euo pipefail
cd "$(dirname "$0")/.."
summary=$(mktemp)
timings=$(mktemp)
stage_name=setup
stage_start=$SECONDS
# Starts the next stage: prints its heading and records how long the previous one took.
stage() {
  echo "$stage_name $((SECONDS - stage_start))" >>"$timings"
  stage_name=$1
  stage_start=$SECONDS
  echo "== $1: $2"
}
# Each stage's time, also when a stage fails.
report_times() {
  [ -n "$stage_name" ] || return 0
  echo "$stage_name $((SECONDS - stage_start))" >>"$timings"
  echo "== stage times (s)"
  awk '{ printf "  %-8s %5d\n", $1, $2; total += $2 } END { printf "  %-8s %5d\n", "total", total }' "$timings"
  stage_name=
}
trap 'report_times; rm -f "$summary" "$timings"' EXIT

bash scripts/setup.sh
. scripts/build-env.sh
# Runs a ctest preset and keeps its totals for the closing line.
run_ctest() {
  local log
  log=$(mktemp)
  if ! ctest --preset "$1" 2>&1 | tee "$log"; then
    grep -E 'tests passed|tests failed' "$log" >>"$summary" || true
    rm -f "$log"
    return 1
  fi
  grep -E 'tests passed' "$log" >>"$summary" || true
  rm -f "$log"
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; }

stage dev "debug build, all tests"
build dev
run_ctest dev

stage tidy "clang-tidy over the product sources"
bash scripts/clang-tidy.sh build/dev

stage e2e "the real program in a window under Xvfb"
# These tests run the local service on the ports the build names; the lock keeps another user of those
# ports on this machine (a second suite, the headless journey, the feed benchmark) waiting meanwhile.
exec {service_lock}>"${TMPDIR:-/tmp}/mirelvanta-service.lock"
flock "$service_lock"
run_ctest e2e
flock -u "$service_lock"

stage asan "AddressSanitizer + UndefinedBehaviorSanitizer"
build asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest asan

stage tsan "concurrency tests"
build tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt run_ctest tsan

stage mingw "Windows cross-build, tests under Wine"
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/mirelvanta-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
build mingw
run_ctest mingw
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
unset WINEPREFIX

stage fuzz "libFuzzer targets, bounded"
build fuzz
for fuzzer in build/fuzz/fuzz/*_fuzzer; do
  [ -x "$fuzzer" ] || continue
  corpus=$(mktemp -d)
  seeds=fuzz/corpus/$(basename "$fuzzer")  # committed seeds, read but never written
  [ -d "$seeds" ] || seeds=
  "$fuzzer" -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=2048 "$corpus" $seeds 2>&1 | tail -3
  rm -rf "$corpus"
done

if [ -f ui/package.json ]; then
  stage ui "unit tests"
  (cd ui && npm test)
fi

report_times
awk '/tests passed/ { for (i = 1; i <= NF; i++) if ($i == "out") { total += $(i + 2); failed += $(i - 3) } }
     END { printf "%d passed, %d failed\n", total - failed, failed }' "$summary"
