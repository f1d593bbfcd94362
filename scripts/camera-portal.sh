#!/usr/bin/env bash
# The desktop's Camera portal for one test session only: xdg-desktop-portal and its permission store,
# unpacked from Debian's package into a private folder (never installed system-wide: its D-Bus service
# files would make every session find a portal, and WebKitGTK would then ask it for cameras).
#
#   camera-portal.sh fetch               (scripts/setup.sh runs it; needs apt-get and dpkg-deb)
#   camera-portal.sh start STATE_DIR     (inside the caller's D-Bus session, with PipeWire's env set)
#   camera-portal.sh stop STATE_DIR
#   camera-portal.sh unavailable         (prints why it cannot run here and fails, or succeeds quietly)
#
# start grants the camera to programs outside a sandbox once, as a user's "Allow" would be remembered:
# the permission store's "devices" table gets camera = yes for the empty application id, in a store
# kept under STATE_DIR. Every dialog the portal would still show goes to a stand-in Access back end
# that refuses and logs it (STATE_DIR/access.log), so that access comes from the stored grant alone.
# The processes' logs are STATE_DIR/permission-store.log, portal.log; stop ends them by their PIDs.
set -euo pipefail

ROOT=${MIRELVANTA_PORTAL_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/mirelvanta/xdg-desktop-portal}
LIBEXEC=$ROOT/usr/libexec
WAIT_SECONDS=${CAMERA_PORTAL_WAIT_SECONDS:-30}
HERE=$(cd "$(dirname "$0")" && pwd)

die() {
  echo "camera-portal: $*" >&2
  exit 1
}

cmd_fetch() {
  [ -x "$LIBEXEC/xdg-desktop-portal" ] && [ -x "$LIBEXEC/xdg-permission-store" ] && return 0
  local work
  work=$(mktemp -d)
  # apt-get download writes into the current folder; _apt cannot always read a private one.
  chmod 0755 "$work"
  (cd "$work" && apt-get download xdg-desktop-portal >/dev/null) || { rm -rf "$work"; die "apt-get download xdg-desktop-portal failed"; }
  rm -rf "$ROOT.part"
  mkdir -p "$ROOT.part"
  dpkg-deb -x "$work"/xdg-desktop-portal_*.deb "$ROOT.part"
  rm -rf "$work" "$ROOT"
  mv "$ROOT.part" "$ROOT"
  echo "camera-portal: xdg-desktop-portal unpacked into $ROOT"
}

cmd_unavailable() {
  [ -x "$LIBEXEC/xdg-desktop-portal" ] || { echo "the Camera portal is not unpacked (scripts/camera-portal.sh fetch)"; return 1; }
  command -v gdbus >/dev/null || { echo "gdbus is missing"; return 1; }
  /usr/bin/python3 -c 'import gi' 2>/dev/null || { echo "python3-gi is missing"; return 1; }
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "no D-Bus session (run inside dbus-run-session)"; return 1; }
  return 0
}

bus_has() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true; }

wait_for_name() {
  local deadline=$((SECONDS + WAIT_SECONDS))
  until bus_has "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

stop_pid() {  # STATE_DIR NAME
  local file="$1/$2.pid" pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$file"
}

cmd_stop() {
  local state=$1
  for name in portal access permission-store; do stop_pid "$state" "$name"; done
}

cmd_start() {
  local state=$1
  if ! why=$(cmd_unavailable); then die "$why"; fi
  mkdir -p "$state/data" "$state/portals"
  state=$(cd "$state" && pwd)
  # The store keeps its tables under XDG_DATA_HOME: the test's own, never the user's.
  export XDG_DATA_HOME="$state/data"
  trap 'cmd_stop "$state"' ERR

  "$LIBEXEC/xdg-permission-store" --replace </dev/null >"$state/permission-store.log" 2>&1 &
  echo $! >"$state/permission-store.pid"
  wait_for_name org.freedesktop.impl.portal.PermissionStore || { cmd_stop "$state"; die "the permission store did not start; see $state/permission-store.log"; }
  gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
    --object-path /org/freedesktop/impl/portal/PermissionStore \
    --method org.freedesktop.impl.portal.PermissionStore.SetPermission devices true camera "" '["yes"]' >/dev/null

  # The portal offers its Camera interface only beside an Access back end.
  cat >"$state/portals/mirelvanta-test.portal" <<'PORTAL'
[portal]
DBusName=org.freedesktop.impl.portal.desktop.mirelvanta_test
Interfaces=org.freedesktop.impl.portal.Access;
UseIn=*
PORTAL
  /usr/bin/python3 "$HERE/camera-portal-access.py" </dev/null >"$state/access.log" 2>&1 &
  echo $! >"$state/access.pid"
  wait_for_name org.freedesktop.impl.portal.desktop.mirelvanta_test || { cmd_stop "$state"; die "the Access stand-in did not start; see $state/access.log"; }

  XDG_DESKTOP_PORTAL_DIR="$state/portals" "$LIBEXEC/xdg-desktop-portal" --replace --verbose </dev/null \
    >"$state/portal.log" 2>&1 &
  echo $! >"$state/portal.pid"
  wait_for_name org.freedesktop.portal.Desktop || { cmd_stop "$state"; die "the portal did not start; see $state/portal.log"; }
  trap - ERR
  echo "camera-portal: the Camera portal runs; the camera is allowed for programs outside a sandbox"
}

case "${1:-}" in
  fetch) cmd_fetch ;;
  unavailable) cmd_unavailable ;;
  start) [ $# -eq 2 ] || die "usage: camera-portal.sh start STATE_DIR"; cmd_start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: camera-portal.sh stop STATE_DIR"; cmd_stop "$2" ;;
  *) echo "usage: camera-portal.sh fetch | unavailable | start STATE_DIR | stop STATE_DIR" >&2; exit 2 ;;
esac
