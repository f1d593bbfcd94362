#!/usr/bin/env bash
# Sets everything up, builds the program (with its UI) and the local service, and runs the product's
# main job against that service. With a display: the service and the program start, and the user
# signs in, opens a camera and starts an effect. Without one: the whole journey runs by itself on a
# virtual screen (scripts/studio-journey.sh) and its screenshots and video are saved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/build-env.sh
# The local preset: optimised, and built against the local service (its development CA is trusted).
cmake --preset local >/dev/null
cmake --build --preset local
build="$PWD/build/local"
app="$build/host/src/app/mirelvanta-app"
service="$build/local_service/mirelvanta-local-service"
tls="$build/local-service-tls"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  data="${XDG_DATA_HOME:-$HOME/.local/share}/mirelvanta-local-service"
  mkdir -p "$data"
  "$service" --port 8787 --realtime-port 8788 --data-dir "$data" --tls-dir "$tls" 2>"$data/service.log" &
  service_pid=$!
  trap 'kill -TERM "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true' EXIT
  echo "Local service on https://127.0.0.1:8787 (log: $data/service.log). Sign in from the window; the"
  echo "sign-in page offers its sample users. The processed video goes to the virtual camera \"Mirelvanta Camera\"."
  status=0
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$app" "$@" || status=$?
  else
    dbus-run-session -- "$app" "$@" || status=$?
  fi
  exit "$status"
fi

out="$PWD/build/journey/$(date -u +%Y%m%d-%H%M%S)"
echo "No display: running the studio journey on a virtual screen (Xvfb, 1280x800) in its own D-Bus session."
echo "Screenshots and the virtual camera's video go to $out"
# The virtual screen and the bus run in a session of their own, so that Ctrl+C reaches the journey,
# which then stops everything it started.
status=0
# The journey's service takes fixed ports: wait for any test run on this machine that holds them.
exec {service_lock}>"${TMPDIR:-/tmp}/mirelvanta-service.lock"
flock "$service_lock"
setsid xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  bash scripts/studio-journey.sh "$app" "$service" "$tls" "$out" &
runner=$!
trap 'kill -TERM -- -"$runner" 2>/dev/null || true' INT TERM
wait "$runner" || status=$?
# A signal interrupts the first wait; wait again for the journey's orderly end.
wait "$runner" 2>/dev/null || true
flock -u "$service_lock"
exit "$status"
