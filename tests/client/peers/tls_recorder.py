#!/usr/bin/python3
"""A TLS server that records what one client sends.

Listens on 127.0.0.1 on a free port, which it prints as "PORT <n>", accepts
one connection, completes the TLS handshake with the given certificate and
key (or prints "HANDSHAKE FAILED <why>"), then prints every line of text the
client sends as "RECEIVED <line>" until the client closes or --seconds pass,
and ends.  It never answers: a request stays unanswered.
"""
import argparse
import socket
import ssl
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, help="PEM certificate (chain)")
    parser.add_argument("--key", required=True, help="PEM private key")
    parser.add_argument("--seconds", type=float, default=10, help="how long to wait for the client (default 10)")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.seconds)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        print("NO CLIENT", flush=True)
        return 0
    connection.settimeout(args.seconds)
    try:
        tls = context.wrap_socket(connection, server_side=True)
    except (ssl.SSLError, OSError) as e:
        print("HANDSHAKE FAILED %s" % e, flush=True)
        return 0
    print("HANDSHAKE DONE", flush=True)
    received = b""
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                break
            received += data
            while b"\n" in received:
                line, received = received.split(b"\n", 1)
                print("RECEIVED %s" % line.decode("latin-1").rstrip("\r"), flush=True)
    except (socket.timeout, ssl.SSLError, OSError):
        pass
    if received:
        print("RECEIVED %s" % received.decode("latin-1"), flush=True)
    print("CLOSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
