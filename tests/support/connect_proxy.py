#!/usr/bin/env python3
"""A minimal HTTP CONNECT proxy for tests of HTTPS clients behind a proxy.

It accepts only CONNECT requests, appends each target ("host:port") as one line to the record
file before connecting, and then relays bytes both ways. Names given with --resolve are mapped
to addresses here, so a client can reach a name that no DNS server knows, and only through
this proxy. Once listening it writes {"port", "pid"} as JSON to the ready file.
"""

import argparse
import json
import os
import select
import signal
import socket
import socketserver
import sys
import threading

HEAD_LIMIT = 16384
CONNECT_TIMEOUT = 10.0


def parse_args(argv):
    p = argparse.ArgumentParser(description="HTTP CONNECT proxy for tests.")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--resolve", action="append", default=[], metavar="NAME=ADDRESS",
                   help="connect to ADDRESS when a client asks for NAME")
    p.add_argument("--record", required=True, help="file that receives one line per CONNECT")
    p.add_argument("--ready-file", required=True)
    args = p.parse_args(argv)
    args.resolve = dict(entry.split("=", 1) for entry in args.resolve)
    return args


def read_head(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(4096)
        if not chunk or len(head) > HEAD_LIMIT:
            return None
        head += chunk
    return head


def split_target(target):
    host, _, port = target.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [])
        for source in readable:
            data = source.recv(65536)
            if not data:
                return
            (b if source is a else a).sendall(data)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = read_head(self.request)
        if head is None:
            return
        method, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
        if method != "CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        self.server.record(target)
        host, port = split_target(target)
        try:
            upstream = socket.create_connection((self.server.names.get(host, host), port),
                                                timeout=CONNECT_TIMEOUT)
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            upstream.settimeout(None)
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            try:
                relay(self.request, upstream)
            except OSError:
                pass


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, names, record_file):
        super().__init__(address, ProxyHandler)
        self.names = names
        self.record_file = record_file
        self.record_lock = threading.Lock()

    def record(self, target):
        with self.record_lock, open(self.record_file, "a") as f:
            f.write(target + "\n")


def main(argv):
    args = parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    open(args.record, "a").close()
    with ProxyServer((args.bind, args.port), args.resolve, args.record) as server:
        temporary = "%s.tmp.%d" % (args.ready_file, os.getpid())
        with open(temporary, "w") as f:
            json.dump({"port": server.server_address[1], "pid": os.getpid()}, f)
        os.replace(temporary, args.ready_file)
        server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
