"""Neither the password nor the API key ever leaves towards anyone but Panorama: every failure
of key generation and of both queries is provoked at log level debug, with credentials that
percent-encoding changes, and standard output, standard error, every HTTP answer (head and
body) and every metric are searched for them, plain or encoded."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import secret_forms  # noqa: E402
from harness import PORT, Exporter, Simulator, raw_exchange, wait_for  # noqa: E402
from probes import PlainControl, settled_log, timed_scrape, wait_until_idle  # noqa: E402
from secret_forms import KEY, PASSWORD  # noqa: E402

# Another password with the same distinctive core, for the credentials Panorama refuses.
WRONG_PASSWORD = PASSWORD + "-wrong"
INVENTORY_CMD = "<show><devices><all></all></devices></show>"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SecretsStayOut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=10, extra_args=["--static"], password=PASSWORD, key=KEY)
        cls.control = PlainControl(cls.sim.port)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.control.set_faults()

    def tearDown(self):
        self.control.set_faults()

    def env(self, **overrides):
        settings = {"PANORAMA_PASSWORD": PASSWORD, "LOG_LEVEL": "debug"}
        settings.update(overrides)
        return self.sim.env(**settings)

    def assertClean(self, what, text):
        self.assertEqual(secret_forms.leaks(text), [], "a secret in %s" % what)

    def assertExporterClean(self, exporter):
        self.assertClean("standard output", exporter.stdout.text())
        self.assertClean("standard error", exporter.stderr.text())
        self.assertIn("[DBUG]", exporter.stdout.text(), "not running at level debug")

    def test_key_generation_failures(self):
        wrong_cert = Simulator(devices=1, extra_args=["--cert-names", "wrong.example"],
                               password=PASSWORD, key=KEY)
        self.addCleanup(wrong_cert.stop)
        untrusted = self.env()
        del untrusted["SSL_CERT_FILE"]
        sent = True
        # Every failure ends start-up with one fatal record: without a key nothing can work.
        cases = [  # (name, exporter environment, keygen faults, request sent)
            ("refused connection", self.env(PANORAMA_HOST="127.0.0.1:%d" % closed_port()), {},
             not sent),
            ("untrusted certificate", untrusted, {}, not sent),
            ("certificate for another host",
             wrong_cert.env(PANORAMA_PASSWORD=PASSWORD, LOG_LEVEL="debug"), {}, not sent),
            ("HTML answer", self.env(), {"html": True}, sent),
            ("empty body", self.env(), {"empty_body": True}, sent),
            ("entity expansion", self.env(), {"billion_laughs": True}, sent),
            ("redirect loop", self.env(), {"redirect_loop": True}, sent),
            ("cut off mid-body", self.env(), {"drop_mid_body": True}, sent),
            ("TLS handshake never finishes", self.env(), {"stall_tls": True}, not sent),
            ("answer without a key", self.env(), {"keygen_without_key": True}, sent),
            ("credentials refused (403)", self.env(PANORAMA_PASSWORD=WRONG_PASSWORD), {}, sent),
        ]
        for name, env, faults, request_sent in cases:
            with self.subTest(name):
                self.control.clear_requests()
                self.control.set_faults(only="keygen", **faults)
                with Exporter(env=env, dotenv="") as exporter:
                    # Only Panorama's refusal is final (78): the rest may pass at another start.
                    refused = name == "credentials refused (403)"
                    self.assertEqual(exporter.wait_exit(60), 78 if refused else 1)
                    fatal = [line for line in exporter.log_lines() if line.startswith("[FTAL]")]
                    self.assertEqual(len(fatal), 1, exporter.log_lines())
                    self.assertExporterClean(exporter)
                # Where the request reached Panorama, it did carry the password, in its
                # form body and never in its URL.
                received = [r for r in self.control.requests()
                            if r["query"].get("type") == "keygen"]
                for r in received:
                    self.assertNotIn("password", r["raw_query"])
                keygen = [r["form"].get("password") for r in received if r["method"] == "POST"]
                self.assertEqual(set(keygen),
                                 {env["PANORAMA_PASSWORD"]} if request_sent else set())

    def test_query_failures(self):
        exporter = Exporter(env=self.env(), dotenv="")
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        answers = []

        def scrape(patience=30):
            status, _, text, _, raw = timed_scrape(timeout=patience)
            self.assertEqual(status, 200)
            answers.append(raw)
            return text

        # The exporter did send the secrets where they belong, so finding none elsewhere
        # means something.
        self.control.clear_requests()
        self.assertIn("panos_device_online", scrape())
        self.assertEqual({r["query"]["key"] for r in self.control.requests()}, {KEY})

        faults = [
            {"drop_mid_body": True}, {"html": True}, {"status": 500}, {"empty_body": True},
            {"redirect_loop": True}, {"billion_laughs": True}, {"invalid_utf8": True},
            {"nest": 1000}, {"huge": 1 << 20}, {"body": "<response><result>"},
            {"delay": 0.2}, {"trickle": 100000}, {"keygen_without_key": True},
        ]
        for kind in ("inventory", "health"):
            for fault in faults + [{"bad_number": {"answer": kind, "entry": 1,
                                                    "field": "slot-count" if kind == "inventory"
                                                    else "cps", "text": "n/a"}},
                                   {"bad_number": {"answer": kind, "entry": 0,
                                                   "field": "slot-count" if kind == "inventory"
                                                   else "mp-cpu", "text": " "}}]:
                with self.subTest(kind=kind, fault=fault):
                    self.control.set_faults(only=kind, **fault)
                    scrape()
        self.control.set_faults()
        errors = [line for line in exporter.log_lines() if line.startswith("[ERRO]")]
        self.assertGreaterEqual(len(errors), 16, "the faults above did not fail the queries")

        with self.subTest("TLS handshake never finishes"):
            self.control.set_faults(drop_mid_body=True)  # closes the pooled connections
            scrape()
            self.control.set_faults(stall_tls=True)
            self.assertNotIn("panos_device_", scrape(60))

        with self.subTest("the client leaves while the answers stall"):
            self.control.set_faults()
            self.control.clear_requests()
            self.control.set_faults(delay=3600)
            with socket.create_connection(("127.0.0.1", PORT)) as client:
                client.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(wait_for(lambda: len(self.control.requests()) == 2, 20))
            self.control.set_faults()
            self.assertEqual(wait_until_idle(upstream_idle=0), (1, 0))

        with self.subTest("other answers of the HTTP service"):
            for request in (b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            b"GET //metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            b"BROKEN\r\n\r\n"):
                raw = raw_exchange(request, timeout=10)
                self.assertTrue(raw.startswith(b"HTTP/1.1 "), raw)
                answers.append(raw)
            self.assertIn("panos_device_online", scrape())

        for raw in answers:
            self.assertClean("an HTTP answer", raw)
        settled_log(exporter)
        self.assertExporterClean(exporter)


if __name__ == "__main__":
    unittest.main()
