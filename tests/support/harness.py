"""Starts the exporter binary and the simulated Panorama for black-box tests."""

import json
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

SOURCE_DIR = os.environ.get("PDE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("PDE_BINARY", os.path.join(SOURCE_DIR, "build", "panos_device_exporter"))
SIM_SCRIPT = os.path.join(SOURCE_DIR, "tools", "panorama-sim", "panorama_sim.py")
# Where the test runs, as tests/run-isolated chose: a private network namespace of its own,
# where the exporter keeps its default port 9393, or the machine's loopback, where it listens on
# 127.0.0.1 and a port reserved for this test. PORT and SPARE_PORTS are the test's ports either
# way; a test never names a port number of its own.
IN_NAMESPACE = os.environ.get("PDE_NETWORK", "namespace") == "namespace"
PORT = int(os.environ.get("PDE_PORT", "9393"))
SPARE_PORTS = tuple(range(PORT + 1, PORT + int(os.environ.get("PDE_PORT_COUNT", "8"))))
# What the exporter writes when it starts listening on PORT.
STARTED = ("Started successfully and listen on port 9393." if IN_NAMESPACE
           else "Started successfully and listen on 127.0.0.1:%d." % PORT)
_DOTENV_LISTEN_ADDRESS = re.compile(rb"^[ \t]*(export[ \t]+)?LISTEN_ADDRESS[ \t]*[=:]", re.M)


def namespace_reason(why):
    """The reason for skipping outside a private network namespace: `why` says what needs one
    (a default port, every address, a second address)."""
    return "needs a private network namespace (%s)" % why


def needs_namespace(why):
    """Skips a test (or class) outside a private network namespace."""
    return unittest.skipUnless(IN_NAMESPACE, namespace_reason(why))


class Output:
    """Collects a pipe's bytes on a thread so the child never blocks on a full pipe."""

    def __init__(self, pipe):
        self._chunks = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._drain, args=(pipe,), daemon=True)
        self._thread.start()

    def _drain(self, pipe):
        for chunk in iter(lambda: pipe.read1(65536), b""):
            with self._lock:
                self._chunks.append(chunk)

    def text(self):
        with self._lock:
            return b"".join(self._chunks).decode("utf-8", "replace")

    def join(self, timeout=5):
        self._thread.join(timeout)


def wait_for(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


def port_open(port=PORT, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Exporter:
    """The service binary, started in a fresh working directory with a controlled environment."""

    def __init__(self, env=None, dotenv=None, extra_env=None, args=(), user=None, wrapper=()):
        """`args` go on the command line; `user` runs the binary as that unprivileged user
        (with its own group), from a copy in the working directory that the user can reach;
        `wrapper` is a command that runs the binary in its place (such as prlimit), which
        must exec it so that the process stays the same. Outside a private network namespace,
        an exporter given no LISTEN_ADDRESS listens on 127.0.0.1:PORT instead of every
        address's 9393."""
        self.workdir = tempfile.mkdtemp(prefix="pde-run-")
        if isinstance(dotenv, str):
            dotenv = dotenv.encode()
        if dotenv is not None:
            with open(os.path.join(self.workdir, ".env"), "wb") as f:
                f.write(dotenv)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"}
        # Sanitizer builds report through these; pass them on so that no report is lost.
        base.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        base.update(env or {})
        base.update(extra_env or {})
        if not (IN_NAMESPACE or "LISTEN_ADDRESS" in base
                or _DOTENV_LISTEN_ADDRESS.search(dotenv or b"")):
            base["LISTEN_ADDRESS"] = "127.0.0.1:%d" % PORT
        command = [BINARY]
        if user is not None:
            os.chmod(self.workdir, 0o755)
            command = [os.path.join(self.workdir, "panos_device_exporter")]
            shutil.copy(BINARY, command[0])
            account = pwd.getpwnam(user)
            command = ["setpriv", "--reuid=%d" % account.pw_uid, "--regid=%d" % account.pw_gid,
                       "--clear-groups"] + command
        self.proc = subprocess.Popen(list(wrapper) + command + list(args), cwd=self.workdir, env=base,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.stdout = Output(self.proc.stdout)
        self.stderr = Output(self.proc.stderr)

    def wait_listening(self, timeout=20.0, port=PORT, host="127.0.0.1"):
        ok = wait_for(lambda: port_open(port, host) or self.proc.poll() is not None, timeout)
        if not ok or self.proc.poll() is not None:
            raise AssertionError("exporter is not listening; stdout:\n%s\nstderr:\n%s"
                                 % (self.stdout.text(), self.stderr.text()))
        return self

    def wait_exit(self, timeout=30.0):
        code = self.proc.wait(timeout)
        self.stdout.join()
        self.stderr.join()
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self.stdout.join()
        self.stderr.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def log_lines(self):
        return [line for line in self.stdout.text().splitlines() if line]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Simulator:
    """The simulated Panorama on an ephemeral loopback port with its own CA."""

    def __init__(self, devices=20, extra_args=(), user="admin", password="admin", key=None):
        self.dir = tempfile.mkdtemp(prefix="pde-sim-")
        ready = os.path.join(self.dir, "ready.json")
        args = ["python3", SIM_SCRIPT, "--port", "0", "--devices", str(devices),
                "--cert-dir", self.dir, "--ready-file", ready, "--user", user, "--password", password]
        if key is not None:
            args += ["--key", key]
        self.proc = subprocess.Popen(args + list(extra_args), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.stderr = Output(self.proc.stderr)
        if not wait_for(lambda: os.path.exists(ready) or self.proc.poll() is not None, 60):
            raise AssertionError("simulator did not start")
        if self.proc.poll() is not None:
            raise AssertionError("simulator failed: " + self.stderr.text())
        with open(ready) as f:
            info = json.load(f)
        self.port = info["port"]
        self.ca = info["ca"]
        self.host = "127.0.0.1:%d" % self.port
        self._context = ssl.create_default_context(cafile=self.ca)

    def env(self, **overrides):
        """Settings that point the exporter at this simulator."""
        env = {"PANORAMA_HOST": self.host, "PANORAMA_USERNAME": "admin",
               "PANORAMA_PASSWORD": "admin", "SSL_CERT_FILE": self.ca}
        env.update(overrides)
        return env

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("https://%s%s" % (self.host, path), data=data, method=method)
        with urllib.request.urlopen(req, context=self._context, timeout=30) as resp:
            return resp.read()

    def set_faults(self, **faults):
        self._call("POST", "/_sim/faults", faults)

    def requests(self):
        return json.loads(self._call("GET", "/_sim/requests"))

    def clear_requests(self):
        self._call("DELETE", "/_sim/requests")

    def api(self, query):
        """An /api answer as the exporter would receive it, for building expectations."""
        return self._call("GET", "/api?" + query)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def raw_exchange(data, host="127.0.0.1", port=PORT, timeout=10.0):
    """Sends raw bytes and returns everything the server sends until it closes or goes quiet."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        return b"".join(chunks)


def parse_response(raw):
    """Splits one raw HTTP response into status, lower-cased headers and body (de-chunked)."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            body += rest[:size]
            rest = rest[size + 2:]
    elif "content-length" in headers:
        body = rest[:int(headers["content-length"])]
    else:
        body = rest
    return status, headers, body


def request(method, target, headers=None, version="1.1"):
    """One request on a fresh connection that the client closes: (status, headers, body)."""
    lines = ["%s %s HTTP/%s" % (method, target, version), "Host: localhost", "Connection: close"]
    for name, value in (headers or {}).items():
        lines.append("%s: %s" % (name, value))
    raw = raw_exchange(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"), timeout=60)
    return parse_response(raw)
