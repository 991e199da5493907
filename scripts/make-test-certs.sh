#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate signed by
# it, with Debian's openssl, for trying rtsps:// and for the tests.  Nothing
# here is fit for a real server: the keys are unprotected and short-lived.
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/make-test-certs.sh [--out DIR] [--name NAME]... [--days N]

Writes into DIR (default ./tls-test):
  ca.pem, ca.key         the certificate authority (give ca.pem to players:
                         tarpon-play --ca DIR/ca.pem, ffmpeg -ca_file, GStreamer's tls-database)
  server.pem, server.key the server's certificate, signed by the authority,
                         and its private key (tarpon-serve --tls-cert/--tls-key)
  chain.pem              server.pem followed by ca.pem

  --name NAME  a host name or IP address the server certificate names
               (repeatable; default: localhost, 127.0.0.1 and ::1)
  --days N     validity in days (default 30)
USAGE
}

out=tls-test
days=30
names=()
while [ $# -gt 0 ]; do
    case "$1" in
        --out) out="${2:?--out needs a folder}"; shift 2 ;;
        --name) names+=("${2:?--name needs a host name or address}"); shift 2 ;;
        --days) days="${2:?--days needs a number}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "make-test-certs.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
command -v openssl >/dev/null || { echo "make-test-certs.sh: openssl is missing (apt-get install openssl)" >&2; exit 1; }
[ ${#names[@]} -gt 0 ] || names=(localhost 127.0.0.1 ::1)

san=""
for n in "${names[@]}"; do
    if [[ "$n" =~ ^[0-9.]+$ || "$n" == *:* ]]; then entry="IP:$n"; else entry="DNS:$n"; fi
    san="${san:+$san,}$entry"
done

mkdir -p "$out"
cd "$out"
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days "$days" -subj "/CN=Tarpon throw-away test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj "/CN=${names[0]}" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days "$days" \
    -extfile <(printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san") 2>/dev/null
rm -f server.csr ca.srl
cat server.pem ca.pem > chain.pem
chmod 644 ca.pem server.pem chain.pem
echo "make-test-certs.sh: wrote $(pwd)/{ca.pem,ca.key,server.pem,server.key,chain.pem} for $san" >&2
