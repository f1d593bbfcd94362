#!/bin/sh
# make-dev-tls.sh: certificates Wine cannot verify (an ECDSA signature integer under 32 bytes) are made
# again, good ones are kept byte for byte.
set -eu
script=$(cd "$(dirname "$0")/.." && pwd)/make-dev-tls.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The byte lengths of the integers in FILE's signature, one a line.
signature_lengths() {
  offset=$(openssl asn1parse -in "$1" | awk -F: '/BIT STRING/ { o = $1 } END { print o }')
  openssl asn1parse -in "$1" -strparse "$offset" | awk -F: '/INTEGER/ { print length($NF) / 2 }'
}
short() { signature_lengths "$1" | grep -qv '^32$'; }
assert_full() { ! short "$1" || fail "$1 has a short signature: $(signature_lengths "$1" | tr '\n' ' ')"; }

# Case 1: a fresh folder gets a chained pair with full signatures.
sh "$script" "$work/fresh"
assert_full "$work/fresh/ca.pem"
assert_full "$work/fresh/server.pem"
openssl verify -CAfile "$work/fresh/ca.pem" "$work/fresh/server.pem" >/dev/null || fail "fresh pair does not chain"

# Case 2: run again, nothing changes.
cp -R "$work/fresh" "$work/before"
sh "$script" "$work/fresh"
for f in ca.pem ca.key server.pem server.key; do cmp -s "$work/fresh/$f" "$work/before/$f" || fail "$f was made again"; done

# Case 3: a CA whose self-signature is short (re-signed with the same key until it is) is made again.
mkdir "$work/short-ca"
cp "$work/fresh/ca.key" "$work/short-ca/ca.key"
tries=0
until [ -s "$work/short-ca/ca.pem" ] && short "$work/short-ca/ca.pem"; do
  tries=$((tries + 1))
  [ "$tries" -le 5000 ] || fail "no short CA signature in 5000 signings"
  openssl req -x509 -key "$work/short-ca/ca.key" -sha256 -days 3650 -out "$work/short-ca/ca.pem" \
    -subj "/CN=Mirelvanta Local Development CA" -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
done
cp "$work/short-ca/ca.pem" "$work/short-ca.pem"
sh "$script" "$work/short-ca"
cmp -s "$work/short-ca/ca.pem" "$work/short-ca.pem" && fail "the CA with a short signature was kept"
assert_full "$work/short-ca/ca.pem"
assert_full "$work/short-ca/server.pem"

# Case 4: a server certificate with a short signature under a good CA: only it is made again.
cp -R "$work/before" "$work/short-server"
openssl req -new -key "$work/before/server.key" -subj "/CN=127.0.0.1" -out "$work/server.csr" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > "$work/server.ext"
tries=0
until short "$work/short-server/server.pem"; do
  tries=$((tries + 1))
  [ "$tries" -le 5000 ] || fail "no short certificate signature in 5000 signings"
  openssl x509 -req -in "$work/server.csr" -CA "$work/before/ca.pem" -CAkey "$work/before/ca.key" \
    -set_serial 0x01 -sha256 -days 825 -extfile "$work/server.ext" -out "$work/short-server/server.pem" 2>/dev/null ||
    fail "could not sign the server certificate"
done
cp "$work/short-server/server.pem" "$work/short-server.pem"
sh "$script" "$work/short-server"
cmp -s "$work/short-server/ca.pem" "$work/before/ca.pem" || fail "the good CA was made again"
cmp -s "$work/short-server/server.pem" "$work/short-server.pem" && fail "the short server certificate was kept"
assert_full "$work/short-server/server.pem"
echo "make-dev-tls.sh: all cases passed"
