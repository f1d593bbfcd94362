#!/bin/sh
# Signs the update test's releases and runs a command against the local service serving them:
# with_signed_releases.sh RELEASE_TOOL SETUP_2_0_0 SERVICE FIXTURES -- COMMAND...
# RELEASE_TOOL is mirelvanta-release from a Linux build. Under /updates/ the service then has
#   latest.json            2.0.0 with the 2.0.0 setup as the windows-x86_64 artifact
#   tampered/latest.json   the same manifest, its setup changed after signing
#   forged/latest.json     the manifest changed after signing
# The command learns the public key from MIRELVANTA_TEST_UPDATE_KEY (and the service from
# with_local_service.sh).
set -eu
tool=$1
setup=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$tool" ]; then
  echo "with_signed_releases.sh: no mirelvanta-release at $tool: build the dev preset first" >&2
  exit 1
fi
releases=$(mktemp -d)
trap 'rm -rf "$releases"' EXIT INT TERM
mkdir -p "$releases/2.0.0" "$releases/tampered/2.0.0" "$releases/forged"
cp "$setup" "$releases/2.0.0/setup.exe"
key=$("$tool" keygen "$releases/release.key")
"$tool" sign --key "$releases/release.key" --version 2.0.0 --notes "Windows update test" \
  --artifact "windows-x86_64=$releases/2.0.0/setup.exe=2.0.0/setup.exe" --out "$releases/latest.json"
cp "$releases/latest.json" "$releases/tampered/latest.json"
# One byte of the setup changed after signing.
cp "$setup" "$releases/tampered/2.0.0/setup.exe"
printf 'X' | dd of="$releases/tampered/2.0.0/setup.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
# The signed text changed after signing (another version).
sed 's/2\.0\.0/2.0.1/g' "$releases/latest.json" > "$releases/forged/latest.json"
rm "$releases/release.key"
MIRELVANTA_TEST_UPDATES=$releases MIRELVANTA_TEST_UPDATE_KEY=$key
export MIRELVANTA_TEST_UPDATES MIRELVANTA_TEST_UPDATE_KEY
status=0
sh "$here/../../../host/tests/signin_windows/with_local_service.sh" "$@" || status=$?
exit $status
