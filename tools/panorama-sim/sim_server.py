"""HTTPS server of the simulated Panorama: the XML API at /api, and control endpoints under
/_sim/ for tests (request log, fault switches, the fleet as JSON).

Every connection gets a thread of its own, and the TLS handshake runs on that thread, so a
client that stalls in the handshake never holds up the listener.
"""

import collections
import gzip
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import sim_answers
import sim_faults

GZIP_MIN_BYTES = 4096  # smaller answers are not worth compressing
GZIP_MAX_BYTES = 256 << 20  # padded answers beyond this are sent as they are
REQUEST_LOG_LIMIT = 10000  # the oldest records go first, so long benchmarks stay bounded
HANDSHAKE_TIMEOUT = 10.0
IDLE_TIMEOUT = 120.0  # longer than any client keeps an idle connection
STALL_LIMIT = 3600.0
TRICKLE_PIECES_PER_SECOND = 20
TLS_HANDSHAKE_RECORD = b"\x16"  # first byte of every TLS client hello


class SimState:
    """Everything the request handlers share: settings, answers, faults and the request log."""

    def __init__(self, answers, user, password, key, static, verbose, clock_speed=1.0):
        self.answers = answers
        # How many seconds of the fleet's time (its health figures, uptimes and content
        # releases) pass in one real second.
        self.clock_speed = clock_speed
        self.user = user
        self.password = password
        self.base_key = key
        # The key handed out now: the base key, then, after each expiry, a new generation.
        self.key = key
        self.key_generation = 0
        self.key_born = time.monotonic()
        self.key_uses = 0
        self.keygen_requests = 0
        self.verbose = verbose
        self.faults = {}
        self.requests = collections.deque(maxlen=REQUEST_LOG_LIMIT)
        # /api requests by kind since start or the last clearing of the request log.
        self.counts = collections.Counter()
        self.lock = threading.Lock()
        self.static_time = time.time() if static else None
        # Pre-built answers of --static mode, kind -> (body, gzipped body).
        self.static_bodies = {}
        # gzip bombs by decoded size, built once (a large one takes seconds).
        self.bombs = {}
        if static:
            for kind, build in (("inventory", answers.inventory), ("health", answers.health)):
                body = build(self.static_time)
                self.static_bodies[kind] = (body, gzip.compress(body, 6, mtime=0))

    def restart_key_clock(self):
        with self.lock:
            self.key_born = time.monotonic()
            self.key_uses = 0

    def _key_expired(self):
        return sim_faults.key_expired(self.faults, time.monotonic() - self.key_born, self.key_uses)

    def accept_key(self, key):
        """Whether an operational request with `key` is served; counts it against the key's
        lifetime when it is."""
        with self.lock:
            if key != self.key or self._key_expired():
                return False
            self.key_uses += 1
            return True

    def issue_key(self):
        """The key for a successful key request: a new one once the current one has expired."""
        with self.lock:
            if self._key_expired():
                self.key_generation += 1
                self.key = "%s-%d" % (self.base_key, self.key_generation)
                self.key_born = time.monotonic()
                self.key_uses = 0
            return self.key

    def keys_json(self):
        with self.lock:
            return {"requests": self.keygen_requests, "generation": self.key_generation}

    def now(self):
        if self.static_time is not None:
            return self.static_time
        started = self.answers.started
        return started + (time.time() - started) * self.clock_speed

    def document(self, kind, faults):
        """The inventory or health answer, with the faults that change its text."""
        if not sim_faults.changes_document(faults) and kind in self.static_bodies:
            return self.static_bodies[kind][0]
        build = self.answers.inventory if kind == "inventory" else self.answers.health
        return build(self.now(), sim_faults.document_faults(faults, kind))

    def gzip_bomb(self, size):
        with self.lock:
            bomb = self.bombs.get(size)
        if bomb is None:
            bomb = sim_answers.gzip_bomb(size)
            with self.lock:
                self.bombs[size] = bomb
        return bomb

    def gzipped(self, body):
        for plain, packed in self.static_bodies.values():
            if body is plain:
                return packed
        return gzip.compress(body, 1, mtime=0)

    def fleet_json(self):
        now = self.now()
        served = {d.serial for d in self.answers.fleet.health_devices()}
        devices = []
        for d in self.answers.fleet.devices:
            health = None
            if d.serial in served:
                figures, deviating = d.health(now)
                health = dict(figures, deviating_fields=deviating)
            devices.append({"serial": d.serial, "hostname": d.hostname, "model": d.model.name,
                            "sw_version": d.sw_version, "connected": d.connected,
                            "ha_state": d.ha_state, "ha_peer": d.ha_peer,
                            "in_health": health is not None, "health": health,
                            "family": d.model.family, "ip_address": d.ip_address,
                            "uptime": d.uptime(now - self.answers.started),
                            "versions": d.content_versions(
                                self.answers.content_releases(now))})
        health_only = [d.serial for _, d in self.answers.fleet.unmanaged]
        return {"time": now, "devices": devices, "health_only": health_only}


def accepts_gzip(header):
    """Whether an Accept-Encoding header admits gzip (a q-value of 0 refuses it)."""
    for token in (header or "").split(","):
        coding, *params = [part.strip() for part in token.split(";")]
        if coding.lower() not in ("gzip", "x-gzip", "*"):
            continue
        for param in params:
            name, _, value = param.partition("=")
            if name.strip().lower() == "q":
                try:
                    return float(value) > 0
                except ValueError:
                    return False
        return True
    return False


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PanoramaSim/1.0"
    timeout = IDLE_TIMEOUT

    def version_string(self):
        return self.server_version

    @property
    def state(self):
        return self.server.state

    def handle(self):
        try:
            super().handle()
        except OSError:  # the client went away; ssl.SSLError and timeouts are OSErrors too
            self.close_connection = True

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def log_message(self, format, *args):
        if self.state.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), format % args))

    def log_request(self, code="-", size="-"):
        # Only the path: queries carry the password and the key.
        path = urlsplit(getattr(self, "path", "")).path  # unset when the request line is bad
        self.log_message('"%s %s" %s', self.command, path, code)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self._send(411, b"chunked request bodies are not supported\n", "text/plain")
            self.close_connection = True
            return None
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _dispatch(self):
        body = self._read_body()
        if body is None:
            return
        target = urlsplit(self.path)
        route = (self.command, target.path)
        if not isinstance(self.connection, ssl.SSLSocket) and not target.path.startswith("/_sim/"):
            self._send(400, b"the XML API is served over HTTPS only\n", "text/plain")
        elif target.path in ("/api", "/api/"):
            self._api(target, body)
        elif route == ("GET", "/_sim/requests"):
            with self.state.lock:
                records = list(self.state.requests)
            self._send_json(200, records)
        elif route == ("DELETE", "/_sim/requests"):
            with self.state.lock:
                cleared = len(self.state.requests)
                self.state.requests.clear()
                self.state.counts.clear()
            self._send_json(200, {"cleared": cleared})
        elif route == ("GET", "/_sim/faults"):
            self._send_json(200, self.state.faults)
        elif route == ("POST", "/_sim/faults"):
            self._set_faults(body)
        elif route == ("GET", "/_sim/counts"):
            with self.state.lock:
                counts = dict(self.state.counts)
            self._send_json(200, counts)
        elif route == ("GET", "/_sim/keys"):
            self._send_json(200, self.state.keys_json())
        elif route == ("GET", "/_sim/devices"):
            self._send_json(200, self.state.fleet_json())
        else:
            self._send(404, b"not found\n", "text/plain")

    def _set_faults(self, body):
        try:
            faults = sim_faults.validate(json.loads(body.decode("utf-8") or "{}"))
        except (ValueError, UnicodeDecodeError) as e:
            self._send_json(400, {"error": str(e)})
            return
        if faults.get("gzip_bomb"):
            self.state.gzip_bomb(faults["gzip_bomb"])  # built before any request needs it
        self.state.faults = faults  # replaced whole, so a request sees one set or the other
        self.state.restart_key_clock()  # a key lifetime counts from the moment it is set
        self._send_json(200, faults)

    def _send_json(self, status, value):
        self._send(status, json.dumps(value).encode(), "application/json")

    def _send(self, status, body, content_type, extra_headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _api(self, target, request_body):
        query = dict(parse_qsl(target.query, keep_blank_values=True, errors="replace"))
        # The XML API takes its parameters from the query and from a form body alike.
        form = {}
        if self.headers.get_content_type() == "application/x-www-form-urlencoded":
            form = dict(parse_qsl(request_body.decode("utf-8", "replace"),
                                  keep_blank_values=True, errors="replace"))
        params = dict(query, **form)
        kind = self._kind(params)
        with self.state.lock:
            self.state.requests.append({
                "method": self.command, "path": target.path, "query": query, "form": form,
                "raw_query": target.query, "headers": dict(self.headers.items())})
            self.state.counts[kind] += 1
        faults = sim_faults.for_kind(self.state.faults, kind)
        status, content_type, body = self._answer(kind, params, faults)
        headers = []
        status = faults.get("status", status)
        if faults.get("redirect_loop"):
            status, body = 302, b""
            headers.append(("Location", self.path))
        if faults.get("redirect_post") and self.command == "POST":
            status, body = faults["redirect_post"], b""
            headers.append(("Location", self.path))
        if faults.get("gzip_bomb") and kind in sim_faults.DOCUMENT_KINDS:
            body = self.state.gzip_bomb(faults["gzip_bomb"])
            headers.append(("Content-Encoding", "gzip"))
        elif "content_encoding" in faults:
            headers.append(("Content-Encoding", faults["content_encoding"]))
        elif len(body) > GZIP_MIN_BYTES and len(body) <= GZIP_MAX_BYTES and \
                accepts_gzip(self.headers.get("Accept-Encoding")):
            body = self.state.gzipped(body)
            headers += [("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding")]
        if faults.get("delay"):
            time.sleep(faults["delay"])
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        if faults.get("huge_header"):
            self.send_header("X-Sim-Padding", "p" * faults["huge_header"])
        self.end_headers()
        if self.command == "HEAD":
            return
        payload = body[:len(body) // 2] if faults.get("drop_mid_body") else body
        if faults.get("trickle"):
            self._trickle(payload, faults["trickle"])
        else:
            self.wfile.write(payload)
        if faults.get("drop_mid_body"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)  # no TLS close_notify: an abrupt end

    @staticmethod
    def _kind(params):
        if params.get("type") == "keygen":
            return "keygen"
        return {sim_answers.INVENTORY_COMMAND: "inventory",
                sim_answers.HEALTH_COMMAND: "health"}.get(params.get("cmd"), "other")

    def _answer(self, kind, params, faults):
        """HTTP status, content type and body of an /api answer before transport faults."""
        xml = "application/xml; charset=UTF-8"
        if "body" in faults:
            return 200, xml, faults["body"].encode("utf-8", "surrogateescape")
        if faults.get("html"):
            return 200, "text/html; charset=UTF-8", sim_answers.HTML_PAGE
        if faults.get("empty_body"):
            return 200, xml, b""
        state = self.state
        if kind == "keygen":
            with state.lock:
                state.keygen_requests += 1
            if params.get("user") != state.user or params.get("password") != state.password or \
                    faults.get("keygen_refused"):
                return 403, xml, sim_answers.KEYGEN_DENIED
            if faults.get("billion_laughs"):
                return 200, xml, sim_answers.BOMBS["keygen"]
            if faults.get("keygen_without_key"):
                return 200, xml, sim_answers.KEYGEN_WITHOUT_KEY
            return 200, xml, sim_answers.keygen_answer(state.issue_key())
        if not state.accept_key(params.get("key")):
            return 403, xml, sim_answers.KEY_INVALID
        if faults.get("random_bytes"):
            return 200, xml, os.urandom(faults["random_bytes"])
        if params.get("type") != "op":
            return 200, xml, sim_answers.UNKNOWN_TYPE
        if kind == "other":
            return 200, xml, sim_answers.UNKNOWN_COMMAND
        if "error_answer" in faults:
            return 200, xml, sim_answers.error_answer(faults["error_answer"])
        return 200, xml, state.document(kind, faults)

    def _trickle(self, payload, rate):
        piece = max(1, int(rate / TRICKLE_PIECES_PER_SECOND))
        for start in range(0, len(payload), piece):
            chunk = payload[start:start + piece]
            self.wfile.write(chunk)
            time.sleep(len(chunk) / rate)


class SimServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, state, tls_context):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.state = state
        self.tls_context = tls_context
        super().__init__(address, ApiHandler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's FQDN, which can hang on a machine
        # without working DNS; the name is not needed.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request.settimeout(HANDSHAKE_TIMEOUT)
        try:
            first_byte = request.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        if first_byte != TLS_HANDSHAKE_RECORD:
            # Plain HTTP on the same port reaches the control endpoints, also while TLS
            # handshakes are being stalled.
            if first_byte:
                self.RequestHandlerClass(request, client_address, self)
            return
        if self.state.faults.get("stall_tls"):
            self._stall(request)
            return
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except OSError as e:
            if self.state.verbose:
                sys.stderr.write("%s TLS handshake failed: %s\n" % (client_address[0], e))
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    @staticmethod
    def _stall(request):
        """Holds a connection open without ever answering the client's TLS hello."""
        request.settimeout(1.0)
        deadline = time.monotonic() + STALL_LIMIT
        while time.monotonic() < deadline:
            try:
                if not request.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def handle_error(self, request, client_address):
        if self.state.verbose:
            super().handle_error(request, client_address)


def tls_context(cert_file, key_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)
    context.set_alpn_protocols(["http/1.1"])
    return context
