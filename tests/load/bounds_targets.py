"""Load figures for the bounds on what arrives, printed one per line: memory after thousands
of connections that send nothing, memory after a burst of concurrent scrapes of a large
fleet, a real login during a flood of wrong passwords, and a 2 GiB host name in an inventory
answer (peak memory, and how fast a cancelled scrape stops reading it). Not a test: it
prints what it measures, for the figures of a change. Run it through scripts/load-bounds.
"""

import base64
import resource
import concurrent.futures
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, Exporter, Simulator, parse_response, raw_exchange  # noqa: E402
from probes import (peak_rss_mb, raise_fd_limit, reset_peak_rss, rss_mb,  # noqa: E402
                    timed_scrape)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

DEVICES = int(os.environ.get("LOAD_DEVICES", 5000))


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def silent_connections(count):
    socks = []
    for _ in range(count):
        try:
            socks.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
        except OSError:
            break
    return socks


def connections(sim):
    with Exporter(env=sim.env(LOG_LEVEL="info"), dotenv="") as exporter:
        exporter.wait_listening()
        pid = exporter.proc.pid
        timed_scrape()
        time.sleep(2)
        before = rss_mb(pid)
        socks = silent_connections(5000)
        held = rss_mb(pid)
        for sock in socks:
            sock.close()
        time.sleep(10)
        after = rss_mb(pid)
        say("5,000 silent connections (%d opened): resident %.1f MiB before, %.1f MiB while "
            "held, %.1f MiB 10 s after closing (%+.1f MiB)"
            % (len(socks), before, held, after, after - before))
        # Two processes of 12,500 connections each: one process may not hold 25,000.
        holders = [subprocess.Popen([sys.executable, "-c", HOLDER, "12500"],
                                    stdout=subprocess.PIPE) for _ in range(2)]
        opened = sum(int(holder.stdout.readline()) for holder in holders)
        status, _, _, seconds, _ = timed_scrape(timeout=60)
        say("25,000 silent connections (%d opened): a scrape answered %d in %.2f s"
            % (opened, status, seconds))
        for holder in holders:
            holder.kill()
            holder.wait()


# Opens the given number of connections that send nothing, prints how many, then holds them.
HOLDER = """
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
socks = []
for _ in range(int(sys.argv[1])):
    try:
        socks.append(socket.create_connection(("127.0.0.1", %d), timeout=10))
    except OSError:
        break
print(len(socks), flush=True)
time.sleep(3600)
""" % PORT


def burst(sim):
    with Exporter(env=sim.env(LOG_LEVEL="info"), dotenv="") as exporter:
        exporter.wait_listening()
        pid = exporter.proc.pid
        timed_scrape()
        time.sleep(3)
        one = rss_mb(pid)
        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            results = list(pool.map(lambda _: timed_scrape(timeout=300)[0], range(200)))
        peak = rss_mb(pid)
        time.sleep(10)
        after = rss_mb(pid)
        say("200 concurrent scrapes of %d devices (%d answered 200): resident %.1f MiB after "
            "one scrape, %.1f MiB right after the burst, %.1f MiB 10 s later (%+.1f MiB)"
            % (DEVICES, results.count(200), one, peak, after, after - one))


def password_flood(sim, directory):
    user, password = "prometheus", "right horse"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        hashed = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    config = os.path.join(directory, "web.yml")
    with open(config, "w") as f:
        f.write("basic_auth_users:\n  %s: %s\n" % (user, hashed))
    wrong = ("GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n\r\n"
             % base64.b64encode(b"prometheus:wrong").decode()).encode()
    right = ("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
             "Authorization: Basic %s\r\n\r\n"
             % base64.b64encode(("%s:%s" % (user, password)).encode()).decode()).encode()
    with Exporter(env=sim.env(LOG_LEVEL="info", WEB_CONFIG_FILE=config), dotenv="") as exporter:
        exporter.wait_listening()
        pid = exporter.proc.pid
        login = {}

        def first_login():
            time.sleep(0.2)
            started = time.monotonic()
            status = 429
            while status == 429:
                status = parse_response(raw_exchange(right, timeout=60))[0]
                login.setdefault("first status", status)
            login["seconds"] = time.monotonic() - started
            login["status"] = status

        thread = threading.Thread(target=first_login)
        thread.start()
        started = time.monotonic()
        for _ in range(2000):
            with socket.create_connection(("127.0.0.1", PORT)) as sock:
                sock.sendall(wrong)
        flood_ended = time.monotonic()
        cpu_at_end = cpu_seconds(pid)
        thread.join()
        time.sleep(5)
        say("2,000 wrong passwords sent and closed in %.1f s; a first login meanwhile: %d "
            "after %.2f s (first answer %d); CPU after the flood ended: %.2f s"
            % (flood_ended - started, login["status"], login["seconds"], login["first status"],
               cpu_seconds(pid) - cpu_at_end))


class HugeHostName(threading.Thread):
    """A Panorama whose inventory answer holds a host name of `size` bytes, gzipped."""

    def __init__(self, directory, size):
        super().__init__(daemon=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem", "-out",
                        "cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True,
                       cwd=directory)
        self.ca = os.path.join(directory, "cert.pem")
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.ca, os.path.join(directory, "key.pem"))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        parts = [packer.compress(b'<response status="success"><result><devices>'
                                 b'<entry name="0079010000001"><serial>0079010000001</serial>'
                                 b'<hostname>')]
        block = b"h" * (1 << 20)
        for _ in range(size >> 20):
            parts.append(packer.compress(block))
        parts.append(packer.compress(b"</hostname><model>PA-220</model></entry>"
                                     b'<entry name="0079010000002"><serial>0079010000002'
                                     b"</serial><hostname>fw-2</hostname></entry>"
                                     b"</devices></result></response>"))
        parts.append(packer.flush())
        self.inventory = b"".join(parts)
        self.cut_after = []  # seconds from a request to the exporter closing the connection

    def run(self):
        while True:
            sock, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def serve(self, sock):
        try:
            conn = self.context.wrap_socket(sock, server_side=True)
            while True:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    head += chunk
                line = head.split(b"\r\n")[0]
                if b"keygen" in line:
                    body, gzipped = b"<response status='success'><result><key>K</key>" \
                                    b"</result></response>", False
                elif b"devices" in line:
                    body, gzipped = self.inventory, True
                else:
                    body, gzipped = b'<response status="success"><result></result></response>', False
                headers = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n" \
                          "Content-Length: %d\r\n%s\r\n" % (
                              len(body), "Content-Encoding: gzip\r\n" if gzipped else "")
                started = time.monotonic()
                try:
                    conn.sendall(headers.encode() + body)
                except OSError:
                    self.cut_after.append(time.monotonic() - started)
                    return
        except (OSError, ssl.SSLError):
            return


def huge_host_name(directory):
    server = HugeHostName(directory, 2 << 30)
    server.start()
    env = {"PANORAMA_HOST": "127.0.0.1:%d" % server.port, "PANORAMA_USERNAME": "u",
           "PANORAMA_PASSWORD": "p", "SSL_CERT_FILE": server.ca, "LOG_LEVEL": "info"}
    with Exporter(env=env, dotenv="") as exporter:
        exporter.wait_listening()
        pid = exporter.proc.pid
        time.sleep(1)
        base = rss_mb(pid)
        reset_peak_rss(pid)
        cpu = cpu_seconds(pid)
        status, _, text, seconds, _ = timed_scrape(timeout=600)
        lines = [line for line in exporter.stdout.text().splitlines() if "left out" in line]
        say("2 GiB host name (%d bytes gzipped): scrape %d in %.1f s, %.1f s of CPU, devices "
            "exposed %s, resident base %.1f MiB, peak %.1f MiB (%+.1f MiB); records: %s"
            % (len(server.inventory), status, seconds, cpu_seconds(pid) - cpu,
               sorted(set(l.split('serial="')[1].split('"')[0] for l in text.splitlines()
                          if l.startswith("panos_device_online{"))),
               base, peak_rss_mb(pid), peak_rss_mb(pid) - base, lines))
        # A scrape whose client leaves after 2 s.
        with socket.create_connection(("127.0.0.1", PORT)) as sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(2)
        left = time.monotonic()
        busy_until = left
        last = cpu_seconds(pid)
        while time.monotonic() - left < 5:
            time.sleep(0.05)
            now = cpu_seconds(pid)
            if now - last > 0.02:  # more than 40% of a core in the last 50 ms
                busy_until = time.monotonic()
            last = now
        lines = [line for line in exporter.stdout.text().splitlines() if "ancel" in line]
        say("cancelled scrape (client left 2 s in): the exporter stopped working %.2f s after "
            "the client left; records: %s" % (busy_until - left, lines[-1:]))


def main():
    raise_fd_limit(min(30000, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    directory = tempfile.mkdtemp(prefix="pde-load-")
    which = sys.argv[1:] or ["connections", "burst", "passwords", "hostname"]
    if "hostname" in which:
        huge_host_name(directory)
    with Simulator(devices=DEVICES, extra_args=["--static"]) as sim:
        if "connections" in which:
            connections(sim)
        if "burst" in which:
            burst(sim)
        if "passwords" in which:
            password_flood(sim, directory)


if __name__ == "__main__":
    main()
