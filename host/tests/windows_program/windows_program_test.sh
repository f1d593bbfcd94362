#!/usr/bin/env bash
# mirelvanta-app.exe under Wine, which has no WebView2 Runtime: the program starts, logs its start-up
# lines, reports the missing runtime (message box and log) and exits with 3; a second launch made
# meanwhile hands its command line to the first and exits with 0; a program without its loader DLL
# says so; nothing crashes. The message boxes close themselves after MIRELVANTA_TEST_MESSAGE_BOX_SECONDS
# (builds with tests only), as nobody can press them here. Every wait is a generous guard against a
# hang, never a measure of speed.
set -uo pipefail
exe="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/mirelvanta-windows-program.XXXXXX")
export WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
# A prefix of its own, started on this test's display: a wineserver another test started without a
# display would give every window of this one no desktop to show on.
WINEPREFIX="$work/prefix"
export WINEPREFIX
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_line() {  # file, exact text of a log line's message
  grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks: $2"
}
no_crash() {
  if grep -qiE "unhandled exception|unhandled page fault|terminate called|abnormal program termination|backtrace:" "$1"; then
    fail "$(basename "$1") shows a crash:"
    cat "$1"
  fi
}

missing='Mirelvanta needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. Install the Evergreen WebView2 Runtime from https://developer.microsoft.com/microsoft-edge/webview2/ and start Mirelvanta again.'

cat >"$work/run.sh" <<SCRIPT
#!/usr/bin/env bash
# Both launches on one display. Wine starts its prefix on the first run, which takes a while and is
# not the program's doing. The first launch keeps its message box up long enough for the second.
wine cmd /c exit >/dev/null 2>&1
MIRELVANTA_TEST_MESSAGE_BOX_SECONDS=10 timeout 180 wine "$exe" >"$work/first.log" 2>&1 &
first=\$!
for _ in \$(seq 1 600); do
  grep -qF "Application starting up" "$work/first.log" 2>/dev/null && break
  sleep 0.2
done
MIRELVANTA_TEST_MESSAGE_BOX_SECONDS=5 timeout 120 wine "$exe" "com.mirelvanta.desktop://auth/callback?code=test" "Привет" \
  >"$work/second.log" 2>&1
echo \$? >"$work/second.status"
wait \$first
echo \$? >"$work/first.status"
# The user's registration of the link scheme, which the first launch made.
wine reg query 'HKCU\\Software\\Classes\\com.mirelvanta.desktop\\shell\\open\\command' /ve >"$work/scheme.txt" 2>&1

# Without its loader beside it, the program says what is missing.
mkdir -p "$work/alone"
cp "$exe" "$work/alone/"
MIRELVANTA_TEST_MESSAGE_BOX_SECONDS=2 timeout 120 wine "$work/alone/$(basename "$exe")" >"$work/alone.log" 2>&1
echo \$? >"$work/alone.status"
SCRIPT
xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/run.sh"

first_status=$(cat "$work/first.status" 2>/dev/null || echo none)
second_status=$(cat "$work/second.status" 2>/dev/null || echo none)
[ "$first_status" = 3 ] || fail "the first launch exited with $first_status, not 3"
[ "$second_status" = 0 ] || fail "the second launch exited with $second_status, not 0"
expect_line "$work/first.log" "[mirelvanta_app_lib][INFO] Application starting up"
expect_line "$work/first.log" "[mirelvanta_app_lib::shell][ERROR] $missing"
expect_line "$work/first.log" "A second launch handed over its command line (3 arguments)"
expect_line "$work/first.log" "[mirelvanta_app_lib][INFO] Application exiting"
# The handed-over link reached the sign-in client, which had no sign-in to take it for.
expect_line "$work/first.log" "[mirelvanta_app_lib][INFO] Deep link received"
expect_line "$work/first.log" "Sign-in link ignored: no sign-in in progress"
grep -qF "mirelvanta-app.exe\" \"%1\"" "$work/scheme.txt" || { fail "the link scheme is not registered for the program:"; cat "$work/scheme.txt"; }
# The sign-in link is never logged.
grep -qF "code=test" "$work/first.log" "$work/second.log" && fail "a handed-over link reached the log"
# The second launch hands over before it sets anything up.
grep -qF "Application starting up" "$work/second.log" && fail "the second launch started up"
no_crash "$work/first.log"
no_crash "$work/second.log"
alone_status=$(cat "$work/alone.status" 2>/dev/null || echo none)
[ "$alone_status" = 3 ] || fail "without WebView2Loader.dll the program exited with $alone_status, not 3"
expect_line "$work/alone.log" "Mirelvanta cannot start: WebView2Loader.dll is missing or damaged beside mirelvanta-app.exe"
no_crash "$work/alone.log"

for log in first second alone; do
  echo "--- $log"
  cat "$work/$log.log"
done
if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "mirelvanta-app.exe under Wine: as expected"
