"""Resident memory that idle connections to the TLS port cost, printed one figure per line:
1,000 connections that send nothing (not even a handshake), then 1,000 kept-alive TLS
connections that have had one scrape each and wait for the next, then 1,000 that sent one raw
byte (the start of a TLS record) after their scrape, each measured while they
are held and 10 s after they close. Not a test: it prints what it measures, for the figures of
a change. Run it through scripts/load-tls-memory.
"""

import concurrent.futures
import http.client
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, Exporter, Simulator  # noqa: E402
from probes import raise_fd_limit, rss_mb  # noqa: E402

CONNECTIONS = int(os.environ.get("LOAD_CONNECTIONS", 1000))


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def certificate(directory):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out",
                    "server.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True,
                   cwd=directory)
    config = os.path.join(directory, "web.yml")
    with open(config, "w") as f:
        f.write("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n")
    return config


def kept_alive(context):
    """A TLS connection that has had one scrape answered and stays open."""
    connection = http.client.HTTPSConnection("127.0.0.1", PORT, timeout=60, context=context)
    connection.request("GET", "/metrics")
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        raise AssertionError("scrape answered %d" % answer.status)
    return connection


def figures(pid, name, open_them, close_them):
    before = rss_mb(pid)
    held = open_them()
    # The silent ones are closed by the server after 10 s: measure well inside that.
    time.sleep(1)
    during = rss_mb(pid)
    close_them(held)
    time.sleep(10)
    after = rss_mb(pid)
    say("%d %s: resident %.1f MiB before, %.1f MiB while held (%.1f KiB each), %.1f MiB 10 s "
        "after closing (%+.1f MiB)" % (len(held), name, before, during,
                                        (during - before) * 1024 / max(len(held), 1), after,
                                        after - before))


def main():
    raise_fd_limit(CONNECTIONS * 2 + 256)
    directory = tempfile.mkdtemp(prefix="pde-load-tls-")
    try:
        config = certificate(directory)
        context = ssl.create_default_context(cafile=os.path.join(directory, "server.pem"))
        with Simulator(devices=6, extra_args=["--static"]) as sim, \
                Exporter(env=sim.env(LOG_LEVEL="info", WEB_CONFIG_FILE=config),
                         dotenv="") as exporter:
            exporter.wait_listening()
            pid = exporter.proc.pid
            kept_alive(context).close()
            time.sleep(2)
            figures(pid, "silent connections to the TLS port",
                    lambda: [socket.create_connection(("127.0.0.1", PORT), timeout=10)
                             for _ in range(CONNECTIONS)],
                    lambda socks: [sock.close() for sock in socks])
            with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                figures(pid, "kept-alive TLS connections between scrapes",
                        lambda: list(pool.map(lambda _: kept_alive(context),
                                              range(CONNECTIONS))),
                        lambda connections: [c.close() for c in connections])

                def one_raw_byte(_):
                    # The first byte of a TLS record header, and nothing after it.
                    connection = kept_alive(context)
                    os.write(connection.sock.fileno(), b"\x17")
                    return connection
                figures(pid, "kept-alive TLS connections that sent one raw byte after a scrape",
                        lambda: list(pool.map(one_raw_byte, range(CONNECTIONS))),
                        lambda connections: [c.close() for c in connections])
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
