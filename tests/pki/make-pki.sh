#!/bin/sh
# Test certificates and keys, made afresh in the build tree so that no
# private key ever sits in the repository.
#
#   make-pki.sh DIR
#
# DIR/ca.pem, ca.key                 test CA
# DIR/capath/HASH.0                  the same CA as a hashed directory
# DIR/server.pem, server.key         localhost and *.kestrix.test test names
# DIR/other-host.pem, other-host.key other.kestrix.test only
# DIR/client.pem, client.key         client certificate (CN kx-test-client)
# DIR/other-ca.pem, other-ca.key     a CA nobody trusts
# DIR/signing.key, signing.pub       repository signing pair, RSA 4096
# DIR/other.pub                      an unrelated RSA 4096 public key
set -eu

out=${1:?usage: make-pki.sh DIR}
umask 077
mkdir -p "$out"
chmod 755 "$out"
work=$(mktemp -d "$out/.make-pki.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

days=3650

eckey() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

ca() {
    eckey "$1.key"
    openssl req -new -x509 -key "$1.key" -out "$1.pem" -days $days -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign
}

# leaf NAME CN EXTENDED-KEY-USAGE [SUBJECT-ALT-NAMES]
leaf() {
    eckey "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2"
    {
        echo "basicConstraints=critical,CA:FALSE"
        echo "keyUsage=critical,digitalSignature"
        echo "extendedKeyUsage=$3"
        [ -z "${4:-}" ] || echo "subjectAltName=$4"
    } > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
        -days $days -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

ca ca "Kestrix Test CA"
ca other-ca "Kestrix Untrusted Test CA"
leaf server localhost serverAuth \
    "DNS:localhost,DNS:repo.kestrix.test,DNS:staging.kestrix.test,DNS:test.kestrix.test"
leaf other-host other.kestrix.test serverAuth "DNS:other.kestrix.test"
leaf client kx-test-client clientAuth

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out signing.key 2>/dev/null
openssl pkey -in signing.key -pubout -out signing.pub
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 2>/dev/null |
    openssl pkey -pubout -out other.pub

mkdir capath
cp ca.pem "capath/$(openssl x509 -in ca.pem -noout -hash).0"

# Certificates and public keys are no secret; the tests' servers and the
# signing tests read them as other users too.
chmod 644 ./*.pem ./*.pub capath/*
chmod 755 capath
for f in ca other-ca server other-host client; do
    mv -f "$f.pem" "$f.key" "$out/"
done
mv -f signing.key signing.pub other.pub "$out/"
rm -rf "$out/capath"
mv capath "$out/capath"
