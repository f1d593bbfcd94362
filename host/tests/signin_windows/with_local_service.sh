#!/bin/sh
# Runs a Windows test program under Wine against the real local service (a Linux program, started
# here): with_local_service.sh SERVICE FIXTURES -- COMMAND...
# The service gets a fresh development CA and certificate (make-dev-tls.sh: DNS:localhost, which
# WinHTTP under Wine needs), a data folder and an updates folder holding the signed release fixture
# and a 1 MiB file. The program learns the port, the CA file (as a Windows path) and the big file's
# SHA-256 from MIRELVANTA_TEST_SERVICE_PORT, MIRELVANTA_TEST_CA and MIRELVANTA_TEST_BIG_SHA256.
set -eu
service=$1
fixtures=$2
shift 3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$service" ]; then
  echo "with_local_service.sh: no local service at $service: build the dev preset first (MIRELVANTA_LINUX_SERVICE)" >&2
  exit 1
fi
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/updates/releases" "$work/data"
sh "$here/../../../local_service/tls/make-dev-tls.sh" "$work/tls"
cp "$fixtures/signed-manifest.json" "$work/updates/latest.json"
cp "$fixtures/windows-artifact.bin" "$work/updates/releases/mirelvanta-1.4.2-setup.exe"
head -c 1048576 /dev/urandom > "$work/updates/big.bin"
# Releases a caller made for its own test, served beside the fixture.
[ -n "${MIRELVANTA_TEST_UPDATES:-}" ] && cp -R "$MIRELVANTA_TEST_UPDATES/." "$work/updates/"
"$service" --port 0 --realtime-port 0 --data-dir "$work/data" --tls-dir "$work/tls" --updates-dir "$work/updates" \
  > "$work/out" 2> "$work/log" &
pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's|^listening on https://127.0.0.1:\([0-9]*\)$|\1|p' "$work/out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "with_local_service.sh: the service did not start" >&2; exit 1; }
MIRELVANTA_TEST_SERVICE_PORT=$port
MIRELVANTA_TEST_CA="Z:$(echo "$work/tls/ca.pem" | tr / '\\')"
MIRELVANTA_TEST_BIG_SHA256=$(sha256sum "$work/updates/big.bin" | cut -d' ' -f1)
export MIRELVANTA_TEST_SERVICE_PORT MIRELVANTA_TEST_CA MIRELVANTA_TEST_BIG_SHA256
status=0
"$@" || status=$?
exit $status
