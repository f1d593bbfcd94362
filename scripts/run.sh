#!/usr/bin/env bash
# Sets everything up, builds the program (with its UI) and runs it. Without a display it runs on a
# virtual screen (Xvfb) and saves a screenshot of the window now and then.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/build-env.sh
# The local preset: optimised, and built against the local service (its development CA is trusted).
cmake --preset local >/dev/null
cmake --build --preset local
app="$PWD/build/local/host/src/app/mirelvanta-app"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    exec "$app" "$@"
  fi
  exec dbus-run-session -- "$app" "$@"
fi

shot="${TMPDIR:-/tmp}/mirelvanta-window.png"
echo "No display: running mirelvanta-app on a virtual screen (Xvfb, 1280x800) in its own D-Bus session."
echo "A screenshot of the screen is saved to $shot every 5 seconds. Press Ctrl+C to quit."
pidfile=$(mktemp)
export MIRELVANTA_APP="$app" MIRELVANTA_SHOT="$shot" MIRELVANTA_PIDFILE="$pidfile"
# The virtual screen and the bus run in a session of their own, so that Ctrl+C reaches only the
# program (through the trap below) and it can shut down in order before they go.
setsid xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  "$MIRELVANTA_APP" "$@" &
  echo $! > "$MIRELVANTA_PIDFILE"
  while kill -0 "$!" 2>/dev/null; do
    import -window root "$MIRELVANTA_SHOT" 2>/dev/null || true
    sleep 5
  done
  wait
' mirelvanta-run "$@" &
runner=$!
stop() { [ -s "$pidfile" ] && kill -TERM "$(cat "$pidfile")" 2>/dev/null || true; }
trap stop INT TERM
status=0
wait "$runner" || status=$?
# A signal interrupts the first wait; wait again for the program's orderly end.
wait "$runner" 2>/dev/null || true
rm -f "$pidfile"
exit "$status"
