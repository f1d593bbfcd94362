#!/bin/sh
# Creates, in DIR, the local development CA (ca.pem, ca.key) and the local service's certificate for
# 127.0.0.1 and localhost (server.pem, server.key) with OpenSSL. Files that are still good are kept:
# the CA while it is valid for 30 more days, the server certificate while it chains to that CA, names
# IP:127.0.0.1 and DNS:localhost and is valid for 30 more days. Private keys are readable by their
# owner only. (WinHTTP under Wine refuses a certificate's IP-address name, so the Windows tests reach
# the service as https://localhost. Wine's crypt32 also rejects an ECDSA signature whose r or s is
# shorter than 32 bytes, about one certificate in 70: such a certificate is signed again.)
set -eu
dir=${1:?usage: make-dev-tls.sh DIR}
umask 077
mkdir -p "$dir"
cd "$dir"
month=2592000

# Whether both integers of FILE's ECDSA P-256 signature take their full 32 bytes.
full_signature() {
  offset=$(openssl asn1parse -in "$1" 2>/dev/null | awk -F: '/BIT STRING/ { o = $1 } END { print o + 0 }')
  [ "$offset" -gt 0 ] || return 1
  openssl asn1parse -in "$1" -strparse "$offset" 2>/dev/null |
    awk -F: '/INTEGER/ { n++; if (length($NF) != 64) short = 1 } END { exit !(n == 2 && !short) }'
}

ca_good() {
  [ -s ca.pem ] && [ -s ca.key ] && openssl x509 -in ca.pem -noout -checkend "$month" >/dev/null 2>&1 &&
    full_signature ca.pem
}
server_good() {
  [ -s server.pem ] && [ -s server.key ] &&
    openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1 &&
    openssl x509 -in server.pem -noout -checkend "$month" >/dev/null 2>&1 &&
    openssl x509 -in server.pem -noout -ext subjectAltName 2>/dev/null | grep -q 'IP Address:127.0.0.1' &&
    openssl x509 -in server.pem -noout -ext subjectAltName 2>/dev/null | grep -q 'DNS:localhost' &&
    full_signature server.pem
}

if ! ca_good; then
  rm -f ca.pem ca.key server.pem server.key
  rm -f ca.key.tmp ca.pem.tmp
  tries=0
  until [ -s ca.pem.tmp ] && full_signature ca.pem.tmp; do
    tries=$((tries + 1))
    [ "$tries" -le 20 ] || { echo "make-dev-tls.sh: no CA signature of full length in 20 tries" >&2; exit 1; }
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 3650 \
      -keyout ca.key.tmp -out ca.pem.tmp -subj "/CN=Mirelvanta Local Development CA" \
      -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  done
  mv ca.key.tmp ca.key
  mv ca.pem.tmp ca.pem
fi

if ! server_good; then
  rm -f server.pem server.key
  cat > server.ext.tmp <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 \
    -keyout server.key.tmp -out server.csr.tmp -subj "/CN=127.0.0.1" 2>/dev/null
  serial=0x$(openssl rand -hex 16)
  rm -f server.pem.tmp
  tries=0
  until [ -s server.pem.tmp ] && full_signature server.pem.tmp; do
    tries=$((tries + 1))
    [ "$tries" -le 20 ] || { echo "make-dev-tls.sh: no certificate signature of full length in 20 tries" >&2; exit 1; }
    openssl x509 -req -sha256 -days 825 -in server.csr.tmp -CA ca.pem -CAkey ca.key -set_serial "$serial" \
      -extfile server.ext.tmp -out server.pem.tmp 2>/dev/null
  done
  rm -f server.csr.tmp server.ext.tmp
  mv server.key.tmp server.key
  mv server.pem.tmp server.pem
fi
chmod 600 ca.key server.key
chmod 644 ca.pem server.pem
