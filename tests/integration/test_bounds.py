"""Whatever arrives stays bounded: open connections (the ones waiting longest make room, a
silent connection is closed after 10 s), request bodies (one over 64 KiB is refused with 413
before it is read, a trickled one makes room like a silent connection), configuration files
(refused at start above 16 MiB), password checks (a short queue, 429 beyond it, no check for a
client that has gone, a remembered login unaffected), answer texts (a field longer than 4 KiB
costs its device, with one record that never holds the text), and plain HTTP sent to the TLS
port (told in plain HTTP that the endpoint speaks HTTPS)."""

import base64
import concurrent.futures
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
from harness import PORT, Exporter, Simulator, parse_response, raw_exchange  # noqa: E402
from probes import device_serials, settled_log, timed_scrape  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402  (libxcrypt's bcrypt, as the exporter checks it)

DEVICES = 6
USER, PASSWORD = "prometheus", "right horse"
RECORD = re.compile(r"^\[(FTAL|ERRO|WARN|INFO|DBUG)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2} (.*)$")


def bcrypt(password, cost):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


def authorization(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def request_bytes(headers=None):
    lines = ["GET /metrics HTTP/1.1", "Host: localhost"]
    lines += ["%s: %s" % item for item in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def closed_by_server(sock, wait):
    """Whether the server closes `sock` within `wait` seconds (without sending anything)."""
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class BoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES, extra_args=["--static"])
        cls.dir = tempfile.mkdtemp(prefix="pde-bounds-")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.sim.set_faults()

    def start(self, web_config=None, **env):
        settings = self.sim.env(**env)
        if web_config is not None:
            path = os.path.join(self.dir, "web.yml")
            with open(path, "w") as f:
                f.write(web_config)
            settings["WEB_CONFIG_FILE"] = path
        exporter = Exporter(env=settings, dotenv="")
        self.addCleanup(exporter.stop)
        return exporter.wait_listening()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", harness.PORT))
        self.addCleanup(sock.close)
        return sock


class ConnectionBound(BoundsTest):
    def test_at_the_bound_the_longest_waiting_make_room_for_a_scrape(self):
        self.start(MAX_CONNECTIONS="20")
        # Ten keep-alive connections that have had an answer, then silent ones beyond the bound.
        idle = []
        for _ in range(10):
            sock = self.connect()
            sock.sendall(request_bytes())
            sock.settimeout(30)
            self.assertTrue(sock.recv(65536).startswith(b"HTTP/1.1 200"))
            idle.append(sock)
        silent = [self.connect() for _ in range(25)]
        time.sleep(0.5)
        status, _, text, _, _ = timed_scrape(timeout=30)
        self.assertEqual(status, 200)
        self.assertEqual(len(device_serials(text)), DEVICES)
        # 35 connections and the scrape's own came to a table of 20: the 16 that had waited
        # longest (the idle keep-alive ones, then the oldest silent ones) were closed.
        self.assertTrue(all(closed_by_server(sock, 2) for sock in idle + silent[:6]))
        self.assertFalse(any(closed_by_server(sock, 0.2) for sock in silent[-10:]))

    def test_a_connection_at_work_is_never_closed_to_make_room(self):
        self.start(MAX_CONNECTIONS="3")
        # A request being answered (Panorama is slow to answer it): the connection is at work.
        self.sim.set_faults(delay=2)
        busy = self.connect()
        busy.sendall(request_bytes())
        time.sleep(0.3)
        for _ in range(6):
            self.connect()
        busy.settimeout(30)
        self.assertTrue(busy.recv(65536).startswith(b"HTTP/1.1 200"))

    def test_a_silent_connection_is_closed_after_10_seconds_an_idle_one_is_kept(self):
        self.start()
        kept = self.connect()
        kept.sendall(request_bytes())
        kept.settimeout(30)
        self.assertTrue(kept.recv(65536).startswith(b"HTTP/1.1 200"))
        silent = self.connect()
        started = time.monotonic()
        self.assertFalse(closed_by_server(silent, 8))
        self.assertTrue(closed_by_server(silent, 5))
        self.assertGreater(time.monotonic() - started, 9)
        kept.sendall(request_bytes({"Connection": "close"}))
        status, _, body = parse_response(raw_reply(kept))
        self.assertEqual(status, 200)
        self.assertIn(b"panos_device_online", body)


class RequestBodies(BoundsTest):
    def test_connections_trickling_a_body_do_not_keep_a_scrape_out(self):
        self.start(MAX_CONNECTIONS="20")
        tricklers = [self.connect() for _ in range(20)]
        for sock in tricklers:
            sock.sendall(b"POST /metrics HTTP/1.1\r\nHost: localhost\r\n"
                         b"Content-Length: 60000\r\n\r\nx")
        stop = threading.Event()

        def trickle():
            while not stop.wait(1):
                for sock in tricklers:
                    try:
                        sock.sendall(b"x")
                    except OSError:
                        pass  # the one closed to make room

        thread = threading.Thread(target=trickle)
        thread.start()
        try:
            time.sleep(2)
            status, _, text, _, _ = timed_scrape(timeout=3)
        finally:
            stop.set()
            thread.join()
        self.assertEqual(status, 200)
        self.assertEqual(len(device_serials(text)), DEVICES)
        # The one that had waited longest for its request to complete made room.
        self.assertTrue(closed_by_server(tricklers[0], 2))

    def test_a_body_over_64_kib_is_refused_before_it_is_read(self):
        self.start()
        post = b"POST /metrics HTTP/1.1\r\nHost: localhost\r\n"
        cases = [
            ("a 1 GB body announced, none of it sent",
             post + b"Content-Length: 1000000000\r\n\r\n"),
            ("chunks beyond 64 KiB", post + b"Transfer-Encoding: chunked\r\n\r\n" +
             (b"8000\r\n" + b"x" * 0x8000 + b"\r\n") * 3),
        ]
        for name, data in cases:
            with self.subTest(name):
                sock = self.connect()
                sock.sendall(data)
                # The answer comes while the client still owes most of the body.
                sock.settimeout(5)
                status, headers, body = parse_response(sock.recv(65536))
                self.assertEqual(status, 413)
                self.assertEqual(headers["connection"], "close")
                self.assertIn(b"at most 64 KiB", body)
                self.assertTrue(closed_by_server(sock, 5))


def stream_until_answered(sock, head, filler, most):
    """Sends `head`, then `filler` again and again until the server answers or `most` bytes
    have gone; returns (bytes sent, the answer's first bytes or b"")."""
    sent = 0
    sock.settimeout(10)
    try:
        sock.sendall(head)
        while sent < most:
            # A read that does not wait: over TLS, records that carry no data (session
            # tickets) are taken in and leave nothing to read.
            sock.setblocking(False)
            try:
                return sent, sock.recv(65536)
            except (BlockingIOError, ssl.SSLWantReadError):
                pass
            sock.settimeout(10)
            sock.sendall(filler)
            sent += len(filler)
        return sent, b""
    except (OSError, ssl.SSLError):
        return sent, b""


class ChunkedFraming(BoundsTest):
    """A chunk-size line or a trailer section that never ends is refused early, plain and over
    TLS before any credential is asked for."""

    FILLER = b"e" * 65536
    MOST = 256 * 1024 * 1024

    def cases(self):
        post = b"POST /metrics HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        return [("an endless chunk extension", post + b"5;x=", 413),
                ("an endless trailer field", post + b"0\r\nX-Trailer: ", 431)]

    def check(self, connect):
        for name, head, status in self.cases():
            with self.subTest(name):
                sock = connect()
                sent, answer = stream_until_answered(sock, head, self.FILLER, self.MOST)
                self.assertLess(sent, self.MOST)
                self.assertEqual(parse_response(answer)[0], status, answer[:200])

    def test_plain(self):
        self.start()
        self.check(self.connect)

    def test_tls_with_basic_authentication_and_no_credentials(self):
        run = lambda *args: subprocess.run(["openssl"] + list(args), check=True,  # noqa: E731
                                           capture_output=True, cwd=self.dir)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.pem", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=IP:127.0.0.1")
        self.start("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                   "basic_auth_users:\n  %s: %s\n" % (USER, bcrypt(PASSWORD, 10)))
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "server.pem"))

        def connect():
            tls = context.wrap_socket(self.connect(), server_hostname="127.0.0.1")
            self.addCleanup(tls.close)
            return tls
        self.check(connect)


class ConfigurationFiles(BoundsTest):
    def test_files_over_16_mib_are_refused_at_start_with_their_record(self):
        targets = os.path.join(self.dir, "large-targets.yml")
        web = os.path.join(self.dir, "large-web.yml")
        for path in (targets, web):
            with open(path, "w") as f:
                f.write("# nothing but padding follows\n")
                f.truncate(16 * 1024 * 1024 + 1)
        cases = [
            ({"TARGETS_FILE": targets}, "targets file %s" % targets),
            (self.sim.env(WEB_CONFIG_FILE=web), "web configuration %s" % web),
        ]
        for env, named in cases:
            with self.subTest(named):
                with Exporter(env=env, dotenv="") as exporter:
                    self.assertEqual(exporter.wait_exit(), 78)
                    level, text = RECORD.match(exporter.log_lines()[-1]).groups()
                    self.assertEqual(level, "FTAL")
                    self.assertIn(named + ": cannot be read: it is larger than 16 MiB", text)


def read_answer(stream):
    """(status, body) of the next response on a file made from a socket."""
    status = int(stream.readline().split()[1])
    headers = {}
    for line in iter(stream.readline, b"\r\n"):
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        return status, stream.read(int(headers["content-length"]))
    body = b""
    while True:
        size = int(stream.readline().split(b";")[0], 16)
        body += stream.read(size)
        stream.readline()
        if size == 0:
            return status, body


def raw_reply(sock):
    chunks = []
    sock.settimeout(30)
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


class TlsPort(BoundsTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        run = lambda *args: subprocess.run(["openssl"] + list(args), check=True,  # noqa: E731
                                           capture_output=True, cwd=cls.dir)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.pem", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=IP:127.0.0.1")
        cls.config = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"

    def test_plain_http_is_told_the_endpoint_speaks_https(self):
        self.start(self.config)
        raw = raw_exchange(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", timeout=10)
        status, headers, body = parse_response(raw)
        self.assertEqual(status, 400)
        self.assertEqual(headers["connection"], "close")
        self.assertEqual(body, b"Client sent an HTTP request to an HTTPS server.\n")
        # TLS on the same port is unaffected.
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "server.pem"))
        with context.wrap_socket(socket.create_connection(("127.0.0.1", harness.PORT)),
                                 server_hostname="127.0.0.1") as tls:
            tls.sendall(request_bytes({"Connection": "close"}))
            status, _, _ = parse_response(raw_reply(tls))
            self.assertEqual(status, 200)

    def test_a_kept_alive_connection_serves_requests_one_by_one_and_pipelined(self):
        # Between requests the connection sets its TLS stream aside, but not while that stream
        # holds bytes already received (pipelined requests): either way each one is answered.
        self.start(self.config)
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "server.pem"))
        with context.wrap_socket(socket.create_connection(("127.0.0.1", harness.PORT)),
                                 server_hostname="127.0.0.1") as tls:
            tls.settimeout(30)
            answers = tls.makefile("rb")
            for _ in range(3):
                tls.sendall(request_bytes())
                self.assertEqual(read_answer(answers)[0], 200)
                time.sleep(0.2)
            # In one write, then in three (three TLS records arriving together).
            tls.sendall(request_bytes() + request_bytes())
            for _ in range(2):
                self.assertEqual(read_answer(answers)[0], 200)
            tls.sendall(request_bytes())
            tls.sendall(request_bytes())
            tls.sendall(request_bytes({"Connection": "close"}))
            for _ in range(3):
                status, body = read_answer(answers)
                self.assertEqual(status, 200)
                self.assertEqual(len(device_serials(body.decode())), DEVICES)
            self.assertEqual(answers.read(), b"")

    def test_a_client_that_leaves_with_close_notify_cancels_its_scrape(self):
        exporter = self.start(self.config)
        self.sim.set_faults(delay=8)
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "server.pem"))
        tls = context.wrap_socket(self.connect(), server_hostname="127.0.0.1")
        tls.sendall(request_bytes())
        time.sleep(0.5)
        left = time.monotonic()
        tls.settimeout(5)
        try:
            tls.unwrap()  # close_notify, as Go's TLS client sends on close
        except (OSError, ssl.SSLError):
            pass
        tls.close()
        cancelled = lambda: any("Scrape cancelled" in line  # noqa: E731
                                for line in exporter.log_lines())
        self.assertTrue(harness.wait_for(cancelled, 6), exporter.stdout.text())
        # Long before the delayed answer would have ended the scrape.
        self.assertLess(time.monotonic() - left, 6)
        self.sim.set_faults()
        with context.wrap_socket(self.connect(), server_hostname="127.0.0.1") as again:
            again.sendall(request_bytes({"Connection": "close"}))
            status, _, body = parse_response(raw_reply(again))
        self.assertEqual(status, 200)
        self.assertRegex(body.decode(), r"\npanos_exporter_scrapes_cancelled_total\{[^}]*\} 1\n")

    def test_a_silent_connection_is_closed_before_any_handshake(self):
        self.start(self.config)
        silent = self.connect()
        started = time.monotonic()
        self.assertTrue(closed_by_server(silent, 15))
        self.assertGreater(time.monotonic() - started, 9)


class PasswordChecks(BoundsTest):
    # A cost that makes each wrong password take a noticeable bcrypt round.
    COST = 12

    def start_with_users(self):
        hash_ = bcrypt(PASSWORD, self.COST)
        return self.start("basic_auth_users:\n  %s: %s\n" % (USER, hash_))

    def ask(self, password):
        """(status, headers) of one request on a connection of its own."""
        raw = raw_exchange(request_bytes({"Authorization": authorization(USER, password),
                                          "Connection": "close"}), timeout=60)
        status, headers, _ = parse_response(raw)
        return status, headers

    def test_beyond_a_short_queue_wrong_passwords_get_429_and_a_remembered_login_passes(self):
        self.start_with_users()
        self.assertEqual(self.ask(PASSWORD)[0], 200)  # remembered from now on
        # One check runs and twice the cores wait; the flood is larger than that on any machine.
        waiting = 2 * os.cpu_count()
        flood_size = waiting + 30
        with concurrent.futures.ThreadPoolExecutor(max_workers=flood_size + 10) as pool:
            flood = [pool.submit(self.ask, "wrong %d" % i) for i in range(flood_size)]
            time.sleep(0.3)
            self.assertEqual(self.ask(PASSWORD)[0], 200)
            answers = [future.result() for future in flood]
        statuses = sorted(status for status, _ in answers)
        self.assertEqual(set(statuses), {401, 429}, statuses)
        # Beyond the one running and those waiting, the others are turned away (a few more
        # may be checked while the flood is still arriving).
        self.assertLessEqual(statuses.count(401), waiting + 10)
        refused = [headers for status, headers in answers if status == 429]
        self.assertTrue(all(headers.get("retry-after") == "1" for headers in refused))

    def test_checks_of_clients_that_left_are_not_run(self):
        exporter = self.start_with_users()
        before = cpu_seconds(exporter.proc.pid)
        request = request_bytes({"Authorization": authorization(USER, "wrong")})
        for _ in range(300):
            with socket.create_connection(("127.0.0.1", harness.PORT)) as sock:
                sock.sendall(request)
        # A first login after the flood is checked next, not after the flood's checks.
        status, _ = self.ask(PASSWORD)
        self.assertEqual(status, 200)
        time.sleep(1)
        # Each wrong password that ran costs a bcrypt round of this cost (about 0.2 s here):
        # 300 of them would take a minute.
        self.assertLess(cpu_seconds(exporter.proc.pid) - before, 10)


class AnswerTexts(BoundsTest):
    def test_a_field_longer_than_4_kib_costs_its_device_with_one_record(self):
        exporter = self.start(LOG_LEVEL="debug")
        status, _, text, _, _ = timed_scrape()
        serials = device_serials(text)
        long_text = "overlong-host-" * 400  # 5,600 bytes
        self.sim.set_faults(bad_number={"answer": "inventory", "entry": 2, "field": "hostname",
                                        "text": long_text})
        before = len(settled_log(exporter))
        status, _, text, _, _ = timed_scrape()
        self.assertEqual(status, 200)
        left_out = serials[2]
        self.assertEqual(device_serials(text), [s for s in serials if s != left_out])
        errors = [RECORD.match(line).group(2) for line in settled_log(exporter)[before:]
                  if RECORD.match(line).group(1) == "ERRO"]
        self.assertEqual(len(errors), 1, errors)
        self.assertIn('device "%s"' % left_out, errors[0])
        self.assertIn("text longer than 4096 bytes in <hostname>", errors[0])
        self.assertNotIn("overlong-host", exporter.stdout.text() + exporter.stderr.text())


if __name__ == "__main__":
    unittest.main()
