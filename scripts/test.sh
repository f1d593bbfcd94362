#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: native debug, sanitizers, the Windows cross-build
# under Wine, the fuzzers for a bounded time, and the UI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/build-env.sh

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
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

echo "== dev: debug build, all tests"
build dev
run_ctest dev

echo "== e2e: the real program in a window under Xvfb"
run_ctest e2e

echo "== asan: AddressSanitizer + UndefinedBehaviorSanitizer"
build asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest asan

echo "== tsan: concurrency tests"
build tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan

echo "== mingw: Windows cross-build, tests under Wine"
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/mirelvanta-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
build mingw
run_ctest mingw
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
unset WINEPREFIX

echo "== fuzz: libFuzzer targets, bounded"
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
  echo "== ui: unit tests"
  (cd ui && npm test)
fi

awk '/tests passed/ { for (i = 1; i <= NF; i++) if ($i == "out") { total += $(i + 2); failed += $(i - 3) } }
     END { printf "%d passed, %d failed\n", total - failed, failed }' "$summary"
