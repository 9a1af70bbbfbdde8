#!/usr/bin/env bash
# Makes the certificates of the TLS test servers in the folder given (replacing what is there):
#   ca.pem                 the test certificate authority, which test programs trust
#   key.pem                the one private key of every server certificate below
#   server.pem             127.0.0.1 and localhost, valid now
#   wrong-name.pem         only the name wrong-name.invalid, valid now
#   expired.pem            127.0.0.1 and localhost, valid only in January 2020
# Each server certificate file holds the certificate alone; the authority signs it directly.
set -euo pipefail
out=${1:?usage: make_test_certs.sh FOLDER}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = $work
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
CNF
: >"$work/index.txt"
echo 1000 >"$work/serial"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -days 30 -subj "/CN=Talvora Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$work/key.pem" 2>/dev/null

# leaf NAME SUBJECT_ALT_NAMES START END
leaf() {
  openssl req -new -key "$work/key.pem" -subj "/CN=$2" -out "$work/$1.csr" \
    -addext "subjectAltName=$3" -addext "basicConstraints=critical,CA:FALSE" \
    -addext "extendedKeyUsage=serverAuth" 2>/dev/null
  openssl ca -batch -config "$work/ca.cnf" -cert "$work/ca.pem" -keyfile "$work/ca.key" \
    -in "$work/$1.csr" -out "$work/$1.full" -startdate "$4" -enddate "$5" -notext 2>/dev/null
  openssl x509 -in "$work/$1.full" -out "$work/$1.pem"
}
now=$(date -u +%s)
stamp() { date -u -d "@$1" +%Y%m%d%H%M%SZ; }
leaf server 127.0.0.1 "IP:127.0.0.1,DNS:localhost" "$(stamp $((now - 86400)))" "$(stamp $((now + 29 * 86400)))"
leaf wrong-name wrong-name.invalid "DNS:wrong-name.invalid" "$(stamp $((now - 86400)))" "$(stamp $((now + 29 * 86400)))"
leaf expired 127.0.0.1 "IP:127.0.0.1,DNS:localhost" 20200101000000Z 20200131000000Z

for f in ca.pem key.pem server.pem wrong-name.pem expired.pem; do
  cp "$work/$f" "$out/$f.tmp"
  mv "$out/$f.tmp" "$out/$f"
done
