#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate signed by
# it, with Debian's openssl, for trying rtsps:// and for the tests.  Nothing
# here is fit for a real server: the keys are unprotected and short-lived.
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/make-test-certs.sh [--out DIR] [--name NAME]... [--days N] [--expired]

Writes into DIR (default ./tls-test):
  ca.pem, ca.key         the certificate authority (give ca.pem to players:
                         tarpon-play --ca DIR/ca.pem, ffmpeg -ca_file, GStreamer's tls-database)
  server.pem, server.key the server's certificate, signed by the authority,
                         and its private key (tarpon-serve --tls-cert/--tls-key)
  chain.pem              server.pem followed by ca.pem

  --name NAME  a host name or IP address the server certificate names
               (repeatable; default: localhost, 127.0.0.1 and ::1)
  --days N     validity in days (default 30)
  --expired    make a server certificate whose validity ended long ago
               (January 2020), for testing that clients refuse it
USAGE
}

out=tls-test
days=30
names=()
expired=0
while [ $# -gt 0 ]; do
    case "$1" in
        --out) out="${2:?--out needs a folder}"; shift 2 ;;
        --name) names+=("${2:?--name needs a host name or address}"); shift 2 ;;
        --days) days="${2:?--days needs a number}"; shift 2 ;;
        --expired) expired=1; shift ;;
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
extensions=$(printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san")
if [ "$expired" = 1 ]; then
    # openssl x509 cannot date a certificate in the past; openssl ca can.
    : > index.txt
    echo 01 > serial
    printf '[ca]\ndefault_ca=test\n[test]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n' > ca.cnf
    openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -out server.pem \
        -startdate 20200101000000Z -enddate 20200102000000Z -extfile <(echo "$extensions") 2>/dev/null
    rm -f ca.cnf index.txt* serial* 01.pem
else
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days "$days" \
        -extfile <(echo "$extensions") 2>/dev/null
fi
rm -f server.csr ca.srl
cat server.pem ca.pem > chain.pem
chmod 644 ca.pem server.pem chain.pem
echo "make-test-certs.sh: wrote $(pwd)/{ca.pem,ca.key,server.pem,server.key,chain.pem} for $san" >&2
