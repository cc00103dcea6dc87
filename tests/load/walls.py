"""Load figures for the walls around the server, printed one per line: resident memory while
connections send a chunk-size line or a trailer section that never ends (plain, and over TLS
with basic authentication and no credentials), how long /metrics and /probe take while twelve
reloads meet a FIFO named as a password file, and the worst probe while 64 clients POST
/-/reload for 15 s with 10,000 targets. Not a test: it prints what it measures, for the
figures of a change. Run it through scripts/load-walls.
"""

import concurrent.futures
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, Exporter, Simulator, request  # noqa: E402
from probes import peak_rss_mb, raise_fd_limit, reset_peak_rss, rss_mb  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

PASSWORD = "admin"  # the simulator's own
TARGETS = int(os.environ.get("LOAD_TARGETS", 10000))
FLOOD_CLIENTS = int(os.environ.get("LOAD_FLOOD_CLIENTS", 64))
FLOOD_SECONDS = float(os.environ.get("LOAD_FLOOD_SECONDS", 15))


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def endless(connect, head, most=256 * 1024 * 1024):
    """Sends `head` and then filler until the server answers or stops reading; returns the
    bytes sent and the answer's status line."""
    sock = connect()
    sock.settimeout(10)
    sent = 0
    filler = b"e" * 65536
    try:
        sock.sendall(head)
        while sent < most:
            sock.setblocking(False)
            try:
                answer = sock.recv(4096)
                break
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            sock.settimeout(10)
            sock.sendall(filler)
            sent += len(filler)
        else:
            answer = b""
    except OSError:
        answer = b""
    finally:
        sock.close()
    return sent, answer.split(b"\r\n", 1)[0].decode("latin-1")


def framing(directory, sim):
    post = b"POST /metrics HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
    heads = [("a chunk-size line that never ends", post + b"5;x="),
             ("a trailer section that never ends", post + b"0\r\nX-Trailer: ")]
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out",
                    "server.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True,
                   cwd=directory)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        hash_ = crypt.crypt("pw", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    web = os.path.join(directory, "web.yml")
    with open(web, "w") as f:
        f.write("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                "basic_auth_users:\n  prometheus: %s\n" % hash_)
    context = ssl.create_default_context(cafile=os.path.join(directory, "server.pem"))
    plain = lambda: socket.create_connection(("127.0.0.1", PORT))  # noqa: E731
    tls = lambda: context.wrap_socket(plain(), server_hostname="127.0.0.1")  # noqa: E731
    for way, env, connect in (("plain", {}, plain),
                              ("TLS, basic auth, no credentials", {"WEB_CONFIG_FILE": web}, tls)):
        with Exporter(env=sim.env(LOG_LEVEL="warn", **env), dotenv="") as exporter:
            exporter.wait_listening()
            pid = exporter.proc.pid
            for name, head in heads:
                time.sleep(1)
                before = rss_mb(pid)
                reset_peak_rss(pid)
                with concurrent.futures.ThreadPoolExecutor(4) as pool:
                    results = list(pool.map(lambda _: endless(connect, head), range(4)))
                say("%s, %s, 4 connections at once: answered %s after %s bytes each; resident "
                    "%.1f MiB before, peak %.1f MiB (%+.1f MiB)"
                    % (way, name, sorted({status for _, status in results}),
                       sorted({sent for sent, _ in results}), before, peak_rss_mb(pid),
                       peak_rss_mb(pid) - before))


def write_targets(directory, count, sim, password_file="pw"):
    with open(os.path.join(directory, "pw"), "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
        f.write(PASSWORD + "\n")
    lines = ["targets:"]
    for i in range(count):
        lines += ["  - name: t%d" % i, "    host: %s" % sim.host, "    username: admin",
                  "    password_file: %s" % password_file]
    path = os.path.join(directory, "targets.yml")
    with open(path + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    return path


def timed(method, target):
    started = time.monotonic()
    status = request(method, target)[0]
    return status, time.monotonic() - started


def fifo(directory, sim):
    path = write_targets(directory, 100, sim)
    with Exporter(env={"TARGETS_FILE": path, "LOG_LEVEL": "warn",
                       "SSL_CERT_FILE": sim.ca}, dotenv="") as exporter:
        exporter.wait_listening()
        fifo_path = os.path.join(directory, "pw.fifo")
        os.mkfifo(fifo_path)
        write_targets(directory, 100, sim, "pw.fifo")
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            reloads = [pool.submit(timed, "POST", "/-/reload") for _ in range(12)]
            served = [timed("GET", "/metrics"), timed("GET", "/probe?target=t0")]
            answered = [reload.result() for reload in reloads]
        os.remove(fifo_path)
        say("12 reloads meeting a FIFO as password file: answered %s in at most %.3f s; "
            "meanwhile /metrics %d in %.3f s, /probe %d in %.3f s"
            % (sorted({status for status, _ in answered}), max(t for _, t in answered),
               served[0][0], served[0][1], served[1][0], served[1][1]))


def flood(directory, sim):
    path = write_targets(directory, TARGETS, sim)
    with Exporter(env={"TARGETS_FILE": path, "LOG_LEVEL": "warn", "SSL_CERT_FILE": sim.ca},
                  dotenv="") as exporter:
        exporter.wait_listening(timeout=60)
        pid = exporter.proc.pid
        stop = threading.Event()
        posts = []

        def poster():
            while not stop.is_set():
                posts.append(timed("POST", "/-/reload"))

        probes = []

        def prober():
            while not stop.is_set():
                probes.append(timed("GET", "/probe?target=t1"))
                time.sleep(0.05)

        timed("GET", "/probe?target=t1")  # the target's key, before the clock runs
        threads = [threading.Thread(target=poster) for _ in range(FLOOD_CLIENTS)]
        threads.append(threading.Thread(target=prober))
        for thread in threads:
            thread.start()
        time.sleep(FLOOD_SECONDS)
        stop.set()
        for thread in threads:
            thread.join()
        worst = max(t for _, t in probes)
        ordered = sorted(t for _, t in probes)
        say("%d clients POSTing /-/reload for %.0f s with %d targets: %d reloads answered "
            "(statuses %s, slowest %.2f s); %d probes, statuses %s, median %.3f s, worst "
            "%.3f s; resident %.0f MiB at the end"
            % (FLOOD_CLIENTS, FLOOD_SECONDS, TARGETS, len(posts),
               sorted({status for status, _ in posts}), max(t for _, t in posts), len(probes),
               sorted({status for status, _ in probes}), ordered[len(ordered) // 2], worst,
               rss_mb(pid)))


def main():
    raise_fd_limit(4096)
    wanted = sys.argv[1:] or ["framing", "fifo", "flood"]
    directory = tempfile.mkdtemp(prefix="pde-load-walls-")
    try:
        with Simulator(devices=3, extra_args=["--static"]) as sim:
            for name in wanted:
                {"framing": framing, "fifo": fifo, "flood": flood}[name](directory, sim)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
