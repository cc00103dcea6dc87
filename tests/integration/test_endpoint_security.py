"""The endpoint behind TLS and basic authentication (WEB_CONFIG_FILE), and where it listens
(LISTEN_ADDRESS): a real Prometheus scraping over TLS with credentials, curl refused without
them, client certificates, a certificate renewed on disk, and refused configurations."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import (PORT, SOURCE_DIR, SPARE_PORTS, Exporter, Simulator,  # noqa: E402
                     needs_namespace, port_open, wait_for)
from prometheus import JOB, Prometheus  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402  (libxcrypt's bcrypt, as the exporter checks it)

DEVICES = 4
USER, PASSWORD = "prometheus", "s3cret pass"
RECORD = re.compile(r"^\[(FTAL|ERRO|WARN|INFO|DBUG)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2} (.*)$")


def bcrypt(password):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 6))


def records(exporter):
    return [RECORD.match(line).groups() for line in exporter.log_lines()]


class Pki:
    """Two certificate authorities of the test's own, and certificates they issue."""

    def __init__(self, directory):
        self.dir = directory
        self.ca = self.authority("ca")
        self.other_ca = self.authority("other-ca")

    def path(self, name):
        return os.path.join(self.dir, name)

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    def authority(self, name):
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", self.path(name + ".key"), "-out",
                      self.path(name + ".pem"), "-days", "2", "-subj", "/CN=" + name)
        return name

    def intermediate(self, name):
        """An authority `name` that the first CA signs."""
        extensions = self.path(name + ".ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", self.path(name + ".key"), "-out", self.path(name + ".csr"),
                      "-subj", "/CN=" + name)
        self._openssl("x509", "-req", "-in", self.path(name + ".csr"), "-CA",
                      self.path(self.ca + ".pem"), "-CAkey", self.path(self.ca + ".key"),
                      "-CAcreateserial", "-days", "2", "-extfile", extensions,
                      "-out", self.path(name + ".pem"))
        return name

    def concatenate(self, name, *parts):
        with open(self.path(name), "w") as out:
            for part in parts:
                with open(self.path(part)) as f:
                    out.write(f.read())

    def issue(self, name, common_name, authority=None, client=False, sans=None):
        """name.pem and name.key, signed by `authority` (the first CA by default); a client
        certificate carries the subject alternative names `sans` ("DNS:a,IP:b") if given."""
        authority = authority or self.ca
        extensions = self.path(name + ".ext")
        with open(extensions, "w") as f:
            if client:
                f.write("extendedKeyUsage=clientAuth\n")
                if sans:
                    f.write("subjectAltName=%s\n" % sans)
            else:
                f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", self.path(name + ".key"), "-out", self.path(name + ".csr"),
                      "-subj", "/CN=" + common_name)
        self._openssl("x509", "-req", "-in", self.path(name + ".csr"), "-CA",
                      self.path(authority + ".pem"), "-CAkey", self.path(authority + ".key"),
                      "-CAcreateserial", "-days", "2", "-extfile", extensions,
                      "-out", self.path(name + ".pem"))
        return self.path(name + ".pem"), self.path(name + ".key")


class SecuredEndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES)
        cls.dir = tempfile.mkdtemp(prefix="pde-web-")
        cls.pki = Pki(cls.dir)
        cls.pki.issue("server", "first")
        cls.pki.issue("client", "scraper", client=True)
        cls.pki.issue("stranger", "scraper", authority=cls.pki.other_ca, client=True)
        cls.hash = bcrypt(PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def web_config(self, text, name="web.yml"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, config_text, **env):
        config = self.web_config(config_text)
        exporter = Exporter(env=self.sim.env(WEB_CONFIG_FILE=config, **env), dotenv="")
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        return exporter

    def curl(self, *args, path="/metrics"):
        """(curl's exit status, HTTP status, headers and body) of one request over TLS."""
        result = subprocess.run(
            ["curl", "-sS", "-i", "--max-time", "20", "--cacert", self.pki.path("ca.pem")]
            + list(args) + ["https://127.0.0.1:%d%s" % (PORT, path)],
            capture_output=True)
        text = result.stdout.decode("utf-8", "replace")
        match = re.match(r"HTTP/[\d.]+ (\d+)", text)
        return result.returncode, int(match.group(1)) if match else 0, text

    TLS_AND_USERS = """
tls_server_config:
  cert_file: server.pem
  key_file: server.key
basic_auth_users:
  {user}: {hash}
"""

    def test_prometheus_scrapes_over_tls_with_basic_auth(self):
        self.start(self.TLS_AND_USERS.format(user=USER, hash=self.hash))
        scrape = {"scheme": "https", "tls_config": {"ca_file": self.pki.path("ca.pem")},
                  "basic_auth": {"username": USER, "password": PASSWORD}}
        with Prometheus(scrape_settings=scrape) as prom:
            prom.wait_ready()
            target = prom.wait_scraped(scrapes=3)
            self.assertEqual(target["scrapeUrl"], "https://127.0.0.1:%d/metrics" % PORT)
            online = prom.query('panos_device_online{job="%s"}' % JOB)
            self.assertEqual(len(online), DEVICES)

    def test_credentials_are_needed_on_every_path(self):
        exporter = self.start(self.TLS_AND_USERS.format(user=USER, hash=self.hash))
        refusals = [
            ((), "/metrics"),
            (("-u", USER + ":wrong"), "/metrics"),
            (("-u", "nobody:" + PASSWORD), "/metrics"),
            ((), "/"),
            ((), "/nowhere"),
        ]
        for args, path in refusals:
            code, status, text = self.curl(*args, path=path)
            self.assertEqual((code, status), (0, 401), text)
            self.assertIn("\r\nWWW-Authenticate: Basic\r\n", text)
            self.assertTrue(text.endswith("\r\n\r\nUnauthorized\n"), text)
        for _ in range(2):
            code, status, text = self.curl("-u", USER + ":" + PASSWORD)
            self.assertEqual((code, status), (0, 200), text[:300])
        # Refused requests never reached the metrics handler: only the first scrape is counted
        # by the time the second one is served.
        counted = re.findall(r'^promhttp_metric_handler_requests_total\{code="200"\} (\d+)$',
                             text, re.M)
        self.assertEqual(counted, ["1"])
        # Plain HTTP on the TLS port is told that the endpoint speaks HTTPS, and the service
        # goes on.
        plain = subprocess.run(["curl", "-sS", "--max-time", "10", "http://127.0.0.1:%d/" % PORT],
                               capture_output=True)
        self.assertEqual(plain.stdout, b"Client sent an HTTP request to an HTTPS server.\n")
        self.assertEqual(self.curl("-u", USER + ":" + PASSWORD)[1], 200)
        self.assertEqual(exporter.stderr.text(), "")

    def test_the_example_file_works_as_documented(self):
        with open(os.path.join(SOURCE_DIR, "deploy", "systemd", "web.example.yml")) as f:
            example = f.read()
        shutil.copy(self.pki.path("server.pem"), self.pki.path("tls.crt"))
        shutil.copy(self.pki.path("server.key"), self.pki.path("tls.key"))
        self.start(example)
        code, status, text = self.curl("-u", "prometheus:change-me")
        self.assertEqual((code, status), (0, 200), text[:300])
        self.assertIn("\r\nStrict-Transport-Security: max-age=31536000\r\n", text)
        self.assertEqual(self.curl("-u", "prometheus:wrong")[1], 401)

    def tls_exchange(self, data, answers=1):
        """Sends `data` over one TLS connection; the status lines of the first `answers`
        answers and whether the server then closed the connection."""
        context = ssl.create_default_context(cafile=self.pki.path("ca.pem"))
        with socket.create_connection(("127.0.0.1", PORT), timeout=2) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(data)
                received = b""
                while received.count(b"\r\n\r\n") < answers:
                    chunk = tls.recv(65536)
                    if not chunk:
                        break
                    received += chunk
                try:
                    closed = tls.recv(65536) == b""
                except (socket.timeout, ssl.SSLError):
                    closed = False
        statuses = re.findall(rb"HTTP/1\.\d \d{3} [^\r]*", received)
        return [status.decode() for status in statuses], closed

    def test_http_rules_hold_over_tls(self):
        self.start("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n")
        get = b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"
        self.assertEqual(self.tls_exchange(get + get, answers=2)[0],
                         ["HTTP/1.1 308 Permanent Redirect"] * 2)
        self.assertEqual(self.tls_exchange(b"GET / HTTP/1.7\r\nHost: h\r\n\r\n")[0],
                         ["HTTP/1.1 308 Permanent Redirect"])
        self.assertEqual(self.tls_exchange(b"GET /" + b"/a" * 3000 + b" HTTP/1.1\n"),
                         (["HTTP/1.1 400 Bad Request"], True))
        self.assertEqual(self.tls_exchange(b"GET / HTTP/1.1\r\nX: " + b"a" * (1 << 20)
                                           + b"\r\n\r\n"),
                         (["HTTP/1.1 431 Request Header Fields Too Large"], True))

    def test_client_certificates_from_the_configured_ca_only(self):
        exporter = self.start("""
tls_server_config:
  cert_file: server.pem
  key_file: server.key
  client_ca_file: ca.pem
  client_auth_type: RequireAndVerifyClientCert
""")
        code, status, text = self.curl("--cert", self.pki.path("client.pem"),
                                       "--key", self.pki.path("client.key"))
        self.assertEqual((code, status), (0, 200), text[:300])
        for refused in (("--cert", self.pki.path("stranger.pem"), "--key",
                         self.pki.path("stranger.key")), ()):
            code, status, text = self.curl(*refused)
            self.assertNotEqual(code, 0, text)
            self.assertEqual(status, 0)
        self.assertEqual(self.curl("--cert", self.pki.path("client.pem"), "--key",
                                   self.pki.path("client.key"))[1], 200)
        # A failed handshake is no news: nothing on either stream but the start records.
        self.assertEqual(exporter.stderr.text(), "")
        self.assertEqual([level for level, _ in records(exporter)], ["DBUG", "INFO"])

    def test_files_of_several_certificates_are_read_whole(self):
        # The certificate file carries the chain to the root the client trusts, and the client
        # CA file holds two authorities, each of which admits its clients.
        self.pki.issue("chained", "chained", authority=self.pki.intermediate("intermediate"))
        self.pki.concatenate("chain.pem", "chained.pem", "intermediate.pem")
        self.pki.concatenate("both-ca.pem", "ca.pem", "other-ca.pem")
        self.start("""
tls_server_config:
  cert_file: chain.pem
  key_file: chained.key
  client_ca_file: both-ca.pem
  client_auth_type: RequireAndVerifyClientCert
""")
        for client in ("client", "stranger"):
            code, status, text = self.curl("--cert", self.pki.path(client + ".pem"),
                                           "--key", self.pki.path(client + ".key"))
            self.assertEqual((code, status), (0, 200), client + ": " + text[:300])

    SUITES = """
tls_server_config:
  cert_file: server.pem
  key_file: server.key
  max_version: TLS12
  cipher_suites:
  - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
  - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
  curve_preferences: [CurveP256]
  prefer_server_cipher_suites: {prefer}
"""

    def negotiated(self, ciphers):
        """(protocol, suite) of a TLS 1.2 handshake offering only `ciphers` (OpenSSL's names,
        in the client's order), or None when the server refuses it."""
        context = ssl.create_default_context(cafile=self.pki.path("ca.pem"))
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers(ciphers)
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    return tls.version(), tls.cipher()[0]
        except (ssl.SSLError, ConnectionResetError):
            return None

    def handshake_with_groups(self, groups):
        """Whether a TLS 1.2 handshake offering only the key exchange `groups` succeeds."""
        result = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % PORT, "-tls1_2", "-groups",
             groups, "-CAfile", self.pki.path("ca.pem"), "-verify_return_error", "-brief"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        return result.returncode == 0

    def test_cipher_suites_and_curves_as_listed(self):
        self.start(self.SUITES.format(prefer="true"))
        self.assertEqual(self.negotiated("ECDHE-ECDSA-AES128-GCM-SHA256"),
                         ("TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"))
        # A suite the file does not list, though the server's key could use it.
        self.assertIsNone(self.negotiated("ECDHE-ECDSA-CHACHA20-POLY1305"))
        self.assertIsNone(self.negotiated("ECDHE-ECDSA-AES256-SHA"))
        # The server's order decides: the client's first choice is its second.
        self.assertEqual(self.negotiated("ECDHE-ECDSA-AES256-GCM-SHA384:"
                                         "ECDHE-ECDSA-AES128-GCM-SHA256"),
                         ("TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"))
        self.assertTrue(self.handshake_with_groups("P-256"))
        self.assertFalse(self.handshake_with_groups("P-384:X25519"))

    def test_every_suite_name_of_the_format_is_one_openssl_offers(self):
        names = ["TLS_%s_WITH_%s" % pair for pair in (
            ("ECDHE_ECDSA", "AES_128_GCM_SHA256"), ("ECDHE_ECDSA", "AES_256_GCM_SHA384"),
            ("ECDHE_RSA", "AES_128_GCM_SHA256"), ("ECDHE_RSA", "AES_256_GCM_SHA384"),
            ("ECDHE_ECDSA", "CHACHA20_POLY1305_SHA256"), ("ECDHE_RSA", "CHACHA20_POLY1305_SHA256"),
            ("ECDHE_ECDSA", "AES_128_CBC_SHA"), ("ECDHE_ECDSA", "AES_256_CBC_SHA"),
            ("ECDHE_RSA", "AES_128_CBC_SHA"), ("ECDHE_RSA", "AES_256_CBC_SHA"),
            ("RSA", "AES_128_CBC_SHA"), ("RSA", "AES_256_CBC_SHA"),
            ("RSA", "AES_128_GCM_SHA256"), ("RSA", "AES_256_GCM_SHA384"))]
        names += ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]
        self.start("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                   "  cipher_suites:\n" + "".join("  - %s\n" % name for name in names))
        # The last ECDSA suite of the list, and TLS 1.3 with its own suites as before.
        self.assertEqual(self.negotiated("ECDHE-ECDSA-AES256-SHA"),
                         ("TLSv1.2", "ECDHE-ECDSA-AES256-SHA"))
        self.assertEqual(self.curl()[1], 200)

    def test_the_clients_order_decides_when_the_server_prefers_none(self):
        self.start(self.SUITES.format(prefer="false"))
        self.assertEqual(self.negotiated("ECDHE-ECDSA-AES256-GCM-SHA384:"
                                         "ECDHE-ECDSA-AES128-GCM-SHA256"),
                         ("TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"))

    def test_client_allowed_sans_admit_only_a_listed_name(self):
        self.pki.issue("named", "scraper", client=True, sans="DNS:scraper.example.net")
        self.pki.issue("addressed", "scraper", client=True, sans="IP:2001:db8::7")
        self.pki.issue("misnamed", "scraper", client=True,
                       sans="DNS:other.example.net,email:scraper@example.net")
        exporter = self.start("""
tls_server_config:
  cert_file: server.pem
  key_file: server.key
  client_ca_file: ca.pem
  client_allowed_sans: [scraper.example.net, "2001:db8:0::7"]
""")
        for admitted in ("named", "addressed"):
            code, status, text = self.curl("--cert", self.pki.path(admitted + ".pem"),
                                           "--key", self.pki.path(admitted + ".key"))
            self.assertEqual((code, status), (0, 200), admitted + ": " + text[:300])
        # An address is compared as an address, in any of its written forms; a certificate
        # with other names, with none (client.pem), or none at all is refused.
        for refused in ("misnamed", "client", None):
            args = () if refused is None else ("--cert", self.pki.path(refused + ".pem"),
                                               "--key", self.pki.path(refused + ".key"))
            code, status, text = self.curl(*args)
            self.assertNotEqual(code, 0, "%s: %s" % (refused, text[:300]))
            self.assertEqual(status, 0)
        self.assertEqual(exporter.stderr.text(), "")

    def served_common_name(self, timeout=10, answer=None):
        """The common name of the certificate a new connection is served; with `answer`, the
        status line of GET /-/healthy on it is appended to that list."""
        context = ssl.create_default_context(cafile=self.pki.path("ca.pem"))
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                subject = dict(item[0] for item in tls.getpeercert()["subject"])
                if answer is not None:
                    tls.sendall(b"GET /-/healthy HTTP/1.1\r\nHost: x\r\n"
                                b"Connection: close\r\n\r\n")
                    answer.append(tls.recv(4096).split(b"\r\n")[0])
                return subject["commonName"]

    # The files are looked at every second, and a new file is read once it has settled.
    RENEWAL_SEEN = 5

    def renew(self, name, common_name):
        """Issues a new pair elsewhere and moves it over name.pem and name.key, as certificate
        tools do."""
        self.pki.issue("renewed", common_name)
        os.replace(self.pki.path("renewed.key"), self.pki.path(name + ".key"))
        os.replace(self.pki.path("renewed.pem"), self.pki.path(name + ".pem"))

    def test_a_certificate_replaced_on_disk_is_served_to_the_following_connections(self):
        self.pki.issue("rotating", "first")
        exporter = self.start(
            "tls_server_config:\n  cert_file: rotating.pem\n  key_file: rotating.key\n")
        self.assertEqual(self.served_common_name(), "first")
        self.renew("rotating", "second")
        self.assertTrue(wait_for(lambda: self.served_common_name() == "second",
                                 timeout=self.RENEWAL_SEEN))
        # A key that does not match its certificate leaves the last good pair in use. (The
        # watch may also have met the new key beside the old certificate above.)
        refused = exporter.stderr.text().count("do not load")
        self.pki.issue("mismatch", "third")
        os.replace(self.pki.path("mismatch.pem"), self.pki.path("rotating.pem"))
        self.assertTrue(
            wait_for(lambda: exporter.stderr.text().count("do not load") > refused,
                     timeout=self.RENEWAL_SEEN), exporter.stderr.text())
        self.assertEqual(self.served_common_name(), "second")

    def test_a_certificate_file_that_never_answers_holds_up_no_connection(self):
        # A FIFO in place of the certificate: whoever opens it to read waits for a writer.
        self.pki.issue("piped", "first")
        exporter = self.start("tls_server_config:\n  cert_file: piped.pem\n  key_file: piped.key\n")
        self.assertEqual(self.served_common_name(), "first")
        fifo = self.pki.path("piped.fifo")
        os.mkfifo(fifo)
        os.replace(fifo, self.pki.path("piped.pem"))
        # Longer than the watch needs to meet the FIFO: the connections before and after it
        # are all served, each within a second, with the certificate in service.
        until = time.monotonic() + 3
        while time.monotonic() < until:
            started, answer = time.monotonic(), []
            self.assertEqual(self.served_common_name(timeout=1, answer=answer), "first")
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(answer, [b"HTTP/1.1 200 OK"])
        self.assertIn("cannot load certificate file %s: it is not a regular file"
                      % self.pki.path("piped.pem"), exporter.stderr.text())
        self.renew("piped", "second")
        self.assertTrue(wait_for(lambda: self.served_common_name(timeout=1) == "second",
                                 timeout=self.RENEWAL_SEEN))

    def test_a_configuration_that_cannot_be_honoured_stops_the_start(self):
        cases = [
            ("tls_server_config: [\n", "not valid YAML"),
            ("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
             "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
             "tls_server_config.cipher_suites[0] is not a cipher suite of the format"),
            ("basic_auth_users:\n  %s: %s\n" % (USER, PASSWORD),
             "basic_auth_users.%s is not a bcrypt hash" % USER),
            ("tls_server_config:\n  cert_file: absent.pem\n  key_file: server.key\n",
             "absent.pem cannot be read"),
            ("tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n",
             "cannot load certificate file"),
            ("tls_server_config:\n  cert_file: server.pem\n  key_file: client.key\n",
             "cannot load key file"),
        ]
        for text, problem in cases:
            with self.subTest(problem=problem):
                config = self.web_config(text, "refused.yml")
                for level in ("info", "disable"):
                    with Exporter(env=self.sim.env(WEB_CONFIG_FILE=config, LOG_LEVEL=level),
                                  dotenv="") as exporter:
                        self.assertEqual(exporter.wait_exit(), 78)
                        if level == "disable":
                            self.assertEqual(exporter.log_lines(), [])
                            continue
                        recs = records(exporter)
                        self.assertEqual(recs[-1][0], "FTAL")
                        self.assertIn("web configuration " + config + ": ", recs[-1][1])
                        self.assertIn(problem, recs[-1][1])
                        self.assertNotIn(PASSWORD, exporter.stdout.text())
                        self.assertFalse(port_open())


class ListenAddressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    @needs_namespace("the default port 9393 and a second loopback address stay closed")
    def test_listens_on_the_given_address_only(self):
        given = SPARE_PORTS[0]
        with Exporter(env=self.sim.env(LISTEN_ADDRESS="127.0.0.1:%d" % given),
                      dotenv="") as exporter:
            exporter.wait_listening(port=given)
            self.assertEqual(records(exporter)[-1],
                             ("INFO", "Started successfully and listen on 127.0.0.1:%d." % given))
            self.assertFalse(port_open(9393))
            self.assertFalse(port_open(given, "127.0.0.2"))
            self.assertFalse(port_open(given, "::1"))

    @needs_namespace("one of them listens on every address")
    def test_two_exporters_serve_side_by_side(self):
        every, ipv6 = SPARE_PORTS[:2]
        first = Exporter(env=self.sim.env(LISTEN_ADDRESS=":%d" % every), dotenv="")
        self.addCleanup(first.stop)
        second = Exporter(env=self.sim.env(LISTEN_ADDRESS="[::1]:%d" % ipv6), dotenv="")
        self.addCleanup(second.stop)
        first.wait_listening(port=every)
        second.wait_listening(port=ipv6, host="::1")
        for url in ("http://127.0.0.1:%d/metrics" % every, "http://[::1]:%d/metrics" % every,
                    "http://[::1]:%d/metrics" % ipv6):
            body = subprocess.run(["curl", "-sS", "--max-time", "20", url], check=True,
                                  capture_output=True).stdout.decode()
            self.assertEqual(body.count("panos_device_online{"), DEVICES, url)

    def test_a_bad_or_taken_address_stops_the_start(self):
        for value in ("9393", "localhost", "::1:9393", "127.0.0.1:99999", "[nonsense]:1"):
            with self.subTest(value=value):
                with Exporter(env=self.sim.env(LISTEN_ADDRESS=value), dotenv="") as exporter:
                    self.assertEqual(exporter.wait_exit(), 78)
                    level, message = records(exporter)[-1]
                    self.assertEqual(level, "FTAL")
                    self.assertTrue(message.startswith("LISTEN_ADDRESS '%s' " % value), message)
        occupant = socket.socket()
        occupant.bind(("127.0.0.1", PORT))
        occupant.listen(1)
        self.addCleanup(occupant.close)
        taken = "127.0.0.1:%d" % PORT
        with Exporter(env=self.sim.env(LISTEN_ADDRESS=taken), dotenv="") as exporter:
            self.assertEqual(exporter.wait_exit(), 1)
            self.assertEqual(records(exporter)[-1],
                             ("FTAL", "listen tcp %s: bind: address already in use" % taken))


if __name__ == "__main__":
    unittest.main()
