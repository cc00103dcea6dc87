#!/usr/bin/env python3
"""What TLS and basic authentication cost a scrape: two exporters against the same simulated
Panorama (pre-built answers for a large fleet), one plain and one behind TLS with basic
authentication, scraped in turn over keep-alive connections as Prometheus scrapes. Reports the
exporter CPU per scrape (utime + stime of the process) of each and their ratio, with gzip as
Prometheus asks for it and without.

Scraping the two in turn, rather than one after the other, exposes both to the same load on
the machine. Run it through tests/run-isolated, which gives it ports of its own; scripts/bench
does.
Standard library, openssl and the test harness's helpers.
"""

import argparse
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import warnings

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from harness import SPARE_PORTS, Exporter, Simulator  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PLAIN_PORT, TLS_PORT = SPARE_PORTS[:2]
USER, PASSWORD = "prometheus", "bench-password"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def make_certificate(directory):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns the CA file."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    path = lambda name: os.path.join(directory, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=ca")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("tls.key"), "-out", path("tls.csr"), "-subj", "/CN=exporter")
    with open(path("tls.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", path("tls.csr"), "-CA", path("ca.pem"), "-CAkey",
            path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("tls.ext"),
            "-out", path("tls.crt"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        hashed = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    with open(path("web.yml"), "w") as f:
        f.write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n"
                "basic_auth_users:\n  %s: %s\n" % (USER, hashed))
    return path("ca.pem"), path("web.yml")


class Scraper:
    """One keep-alive connection to an exporter, and the exporter's CPU its scrapes took."""

    def __init__(self, exporter, connection, headers):
        self.pid = exporter.proc.pid
        self.connection = connection
        self.headers = headers
        self.cpu = 0.0
        self.bytes = 0

    def scrape(self, use_gzip):
        headers = dict(self.headers)
        headers["Accept-Encoding"] = "gzip" if use_gzip else "identity"
        before = cpu_seconds(self.pid)
        self.connection.request("GET", "/metrics", headers=headers)
        response = self.connection.getresponse()
        body = response.read()
        self.cpu += cpu_seconds(self.pid) - before
        if response.status != 200:
            raise RuntimeError("scrape answered %d" % response.status)
        self.bytes = len(body)


def measure(sim, ca, web_config, args):
    plain = Exporter(env=sim.env(LISTEN_ADDRESS="127.0.0.1:%d" % PLAIN_PORT, LOG_LEVEL="info"),
                     dotenv="")
    secured = Exporter(env=sim.env(LISTEN_ADDRESS="127.0.0.1:%d" % TLS_PORT, LOG_LEVEL="info",
                                   WEB_CONFIG_FILE=web_config), dotenv="")
    try:
        plain.wait_listening(port=PLAIN_PORT, timeout=120)
        secured.wait_listening(port=TLS_PORT, timeout=120)
        context = ssl.create_default_context(cafile=ca)
        token = __import__("base64").b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        results = {}
        for use_gzip in (True, False):
            scrapers = (
                Scraper(plain, http.client.HTTPConnection("127.0.0.1", PLAIN_PORT, timeout=300),
                        {}),
                Scraper(secured, http.client.HTTPSConnection("127.0.0.1", TLS_PORT, timeout=300,
                                                             context=context),
                        {"Authorization": "Basic " + token}))
            for scraper in scrapers:  # warm-up: connections, the remembered password
                scraper.scrape(use_gzip)
                scraper.cpu = 0.0
            for _ in range(args.scrapes):
                for scraper in scrapers:
                    scraper.scrape(use_gzip)
            plain_cpu, tls_cpu = (s.cpu / args.scrapes for s in scrapers)
            results["gzip" if use_gzip else "identity"] = {
                "plain_cpu_ms": plain_cpu * 1000, "tls_cpu_ms": tls_cpu * 1000,
                "ratio": tls_cpu / plain_cpu, "body_bytes": scrapers[0].bytes}
            for scraper in scrapers:
                scraper.connection.close()
        return results
    finally:
        plain.stop()
        secured.stop()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--devices", type=int, default=5000)
    p.add_argument("--scrapes", type=int, default=20, help="scrapes of each exporter per phase")
    p.add_argument("--json", help="also write the figures to this file")
    args = p.parse_args(argv)
    directory = tempfile.mkdtemp(prefix="pde-tls-bench-")
    try:
        ca, web_config = make_certificate(directory)
        with Simulator(devices=args.devices, extra_args=["--static"]) as sim:
            results = measure(sim, ca, web_config, args)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print("TLS and basic authentication, %d devices, %d scrapes of each, taken in turn:"
          % (args.devices, args.scrapes))
    for encoding, figures in results.items():
        print("  %-8s body %9d bytes  plain %7.1f ms CPU/scrape  TLS %7.1f ms  ratio %.3f"
              % (encoding, figures["body_bytes"], figures["plain_cpu_ms"], figures["tls_cpu_ms"],
                 figures["ratio"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main(sys.argv[1:])
