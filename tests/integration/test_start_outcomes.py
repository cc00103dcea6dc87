"""How a start ends, as a service manager sees it (the exit status of each kind of failure),
--check before a first start, --hash-password for the web configuration, and the build
information in the metrics."""

import crypt
import json
import os
import pty
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import BINARY, Exporter, Simulator, request  # noqa: E402
from probes import families_of  # noqa: E402

MAY_PASS, CONFIGURATION = 1, 78
PASSWORD = "pw-9d1c2e"
WRONG_PASSWORD = "wrong-7f3a"
CHECK_LINE = re.compile(
    r"^Panorama:  (?P<host>\S+) accepted the credentials and gave an API key\n"
    r"Devices:   (?P<found>\d+) found, (?P<connected>\d+) connected\n"
    r"Queries:   inventory (?P<inventory>[0-9.]+) s, health (?P<health>[0-9.]+) s\n"
    r"Export:    (?P<families>\d+) families, (?P<series>\d+) series per scrape\n", re.M)


def fleet(sim):
    context = ssl.create_default_context(cafile=sim.ca)
    with urllib.request.urlopen("https://%s/_sim/devices" % sim.host, context=context,
                                timeout=30) as resp:
        return json.load(resp)["devices"]


def taken_port():
    occupant = socket.socket()
    occupant.bind(("127.0.0.1", 0))
    occupant.listen(1)
    return occupant, occupant.getsockname()[1]


class ExitStatuses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=3)
        cls.dir = tempfile.mkdtemp(prefix="pde-exit-")
        cls.occupant, cls.occupied = taken_port()

    @classmethod
    def tearDownClass(cls):
        cls.occupant.close()
        cls.sim.stop()

    def test_each_failure_ends_with_its_status_at_every_level(self):
        missing_web_config = os.path.join(self.dir, "absent.yml")
        cases = [  # (what fails, settings over the simulator's, status, words of the record)
            ("refused credentials", {"PANORAMA_PASSWORD": WRONG_PASSWORD}, CONFIGURATION,
             "Panorama refused the key request"),
            ("PANORAMA_HOST with a scheme", {"PANORAMA_HOST": "https://" + self.sim.host},
             CONFIGURATION, "PANORAMA_HOST"),
            ("PANORAMA_HOST not UTF-8", {"PANORAMA_HOST": "pano\udcfframa"}, CONFIGURATION,
             "PANORAMA_HOST is not valid UTF-8"),
            ("LISTEN_ADDRESS", {"LISTEN_ADDRESS": "localhost"}, CONFIGURATION,
             "LISTEN_ADDRESS 'localhost'"),
            ("OPTIONAL_METRICS", {"OPTIONAL_METRICS": "ha_history"}, CONFIGURATION,
             "OPTIONAL_METRICS: unknown"),
            ("WEB_CONFIG_FILE", {"WEB_CONFIG_FILE": missing_web_config}, CONFIGURATION,
             "WEB_CONFIG_FILE: "),
            ("unreachable Panorama", {"PANORAMA_HOST": "127.0.0.1:1"}, MAY_PASS,
             "127.0.0.1"),
            ("port in use", {"LISTEN_ADDRESS": "127.0.0.1:%d" % self.occupied}, MAY_PASS,
             "address already in use"),
            ("missing setting", {"PANORAMA_USERNAME": ""}, MAY_PASS,
             "'PANORAMA_USERNAME' n'est pas correctement définie"),
        ]
        for name, settings, status, words in cases:
            for level in ("info", "disable"):
                if name == "missing setting" and level == "disable":
                    continue  # at disable a missing setting stays empty: Panorama refuses it
                with self.subTest(name, level=level):
                    env = self.sim.env(LOG_LEVEL=level, **settings)
                    with Exporter(env=env, dotenv="") as exporter:
                        self.assertEqual(exporter.wait_exit(), status)
                        lines = exporter.log_lines()
                        if level == "disable":
                            self.assertEqual(lines, [])
                        else:
                            self.assertTrue(lines[-1].startswith("[FTAL] "), lines)
                            self.assertIn(words, lines[-1])
                        self.assertNotIn(WRONG_PASSWORD, exporter.stdout.text())


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=12, password=PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def check(self, **settings):
        settings.setdefault("PANORAMA_PASSWORD", PASSWORD)
        with Exporter(env=self.sim.env(LOG_LEVEL="warn", **settings), dotenv="",
                      args=["--check"]) as exporter:
            code = exporter.wait_exit(60)
            return code, exporter.stdout.text(), exporter.stderr.text()

    def test_good_panorama_reports_what_a_scrape_exports_and_never_serves(self):
        self.sim.clear_requests()
        code, out, _ = self.check()
        self.assertEqual(code, 0, out)
        summary = CHECK_LINE.search(out)
        self.assertIsNotNone(summary, out)
        devices = fleet(self.sim)
        self.assertEqual(summary["host"], self.sim.host)
        self.assertEqual(int(summary["found"]), len(devices))
        self.assertEqual(int(summary["connected"]), sum(d["connected"] for d in devices))
        self.assertTrue(out.endswith("Check passed: the exporter would start and serve these "
                                     "metrics.\n"), out)
        self.assertNotIn("Warning:", out)
        requests = self.sim.requests()
        # A key, then both queries once.
        self.assertEqual(sorted(r["query"].get("type", "") for r in requests),
                         ["keygen", "op", "op"])
        keys = {r["query"]["key"] for r in requests if "key" in r["query"]}
        for secret in keys | {PASSWORD}:
            self.assertNotIn(secret, out)

        # What a scrape of the started exporter then exports, family by family.
        with Exporter(env=self.sim.env(LOG_LEVEL="warn", PANORAMA_PASSWORD=PASSWORD),
                      dotenv="") as exporter:
            exporter.wait_listening()
            status, _, body = request("GET", "/metrics")
            self.assertEqual(status, 200)
        families = families_of(body.decode())
        self.assertEqual(int(summary["families"]), len(families))
        series = sum(len(f["samples"]) for f in families.values())
        self.assertEqual(int(summary["series"]), series)

    def test_an_endpoint_certificate_near_its_end_is_a_warning(self):
        directory = tempfile.mkdtemp(prefix="pde-check-")
        for days in (10, 60):
            with self.subTest(days=days):
                subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-nodes", "-days", str(days),
                                "-subj", "/CN=exporter", "-keyout",
                                os.path.join(directory, "tls.key"), "-out",
                                os.path.join(directory, "tls.crt")],
                               check=True, capture_output=True)
                config = os.path.join(directory, "web.yml")
                with open(config, "w") as f:
                    f.write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n")
                code, out, _ = self.check(WEB_CONFIG_FILE=config)
                self.assertEqual(code, 0, out)
                # Whole days left: the certificate was made a moment ago.
                warning = re.search(r"(?m)^Warning:   the endpoint's certificate %s expires in "
                                    r"(\d+) days$" % re.escape(os.path.join(directory, "tls.crt")),
                                    out)
                if days == 10:
                    self.assertIn(warning.group(1), ("9", "10"), out)
                else:
                    self.assertIsNone(warning, out)

    def test_a_panorama_certificate_near_its_end_is_a_warning(self):
        with Simulator(devices=2, password=PASSWORD, extra_args=("--cert-days", "10")) as soon:
            with Exporter(env=soon.env(LOG_LEVEL="warn", PANORAMA_PASSWORD=PASSWORD),
                          dotenv="", args=["--check"]) as exporter:
                code = exporter.wait_exit(60)
                out = exporter.stdout.text()
        # A warning, not a failure: the certificate still serves.
        self.assertEqual(code, 0, out)
        warning = re.search(r"(?m)^Warning:   Panorama's certificate expires in (\d+) days$", out)
        self.assertIsNotNone(warning, out)
        self.assertIn(warning.group(1), ("9", "10"), out)

    def test_refused_credentials_end_as_a_start_would(self):
        code, out, _ = self.check(PANORAMA_PASSWORD=WRONG_PASSWORD)
        self.assertEqual(code, CONFIGURATION)
        self.assertIn("[FTAL]", out)
        self.assertNotIn("Check passed", out)
        self.assertNotIn(WRONG_PASSWORD, out)

    def test_unreachable_panorama_may_pass_later(self):
        code, out, _ = self.check(PANORAMA_HOST="127.0.0.1:1")
        self.assertEqual(code, MAY_PASS)
        self.assertIn("[FTAL]", out)
        self.assertNotIn("Devices:", out)

    def test_a_failed_query_fails_the_check(self):
        self.sim.set_faults(only="health", html=True)
        try:
            code, out, _ = self.check()
        finally:
            self.sim.set_faults()
        self.assertEqual(code, MAY_PASS, out)
        self.assertIn("health", out)
        self.assertIn("Warning:   the health query failed", out)
        self.assertTrue(out.endswith("Check failed.\n"), out)


class HashPassword(unittest.TestCase):
    def run_binary(self, password_input):
        return subprocess.run([BINARY, "--hash-password"], input=password_input,
                              capture_output=True, timeout=60)

    def test_the_hash_verifies_with_crypt(self):
        for typed in (b"s3cret\n", b"no line feed", b"with blanks and \xc3\xbc\r\n"):
            with self.subTest(typed=typed):
                done = self.run_binary(typed)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, b"")  # no prompt when not on a terminal
                hash_text = done.stdout.decode().rstrip("\n")
                self.assertRegex(hash_text, r"^\$2b\$10\$[./A-Za-z0-9]{53}$")
                password = typed.rstrip(b"\r\n").decode()
                self.assertEqual(crypt.crypt(password, hash_text), hash_text)
                self.assertNotEqual(crypt.crypt(password + "x", hash_text), hash_text)

    def test_nothing_usable_is_refused(self):
        for typed, reason in ((b"", "no password on standard input"),
                              (b"\n", "the password is empty"),
                              (b"a" * 73 + b"\n", "longer than 72 bytes")):
            with self.subTest(typed=typed):
                done = self.run_binary(typed)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, b"")
                self.assertIn(reason, done.stderr.decode())

    def test_a_terminal_sees_a_prompt_but_not_the_password(self):
        pid, terminal = pty.fork()
        if pid == 0:
            os.execv(BINARY, [BINARY, "--hash-password"])
        seen = b""

        def read_until(predicate):
            nonlocal seen
            while not predicate(seen):
                ready, _, _ = select.select([terminal], [], [], 30)
                self.assertTrue(ready, seen)
                try:
                    chunk = os.read(terminal, 1024)
                except OSError:  # the child has ended and closed its side
                    return
                if not chunk:
                    return
                seen += chunk

        read_until(lambda text: b"Password: " in text)
        os.write(terminal, b"typed-secret\n")
        read_until(lambda text: b"$2b$" in text and text.endswith(b"\n"))
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertNotIn(b"typed-secret", seen)
        hash_text = re.search(rb"\$2b\$10\$[./A-Za-z0-9]{53}", seen).group(0).decode()
        self.assertEqual(crypt.crypt("typed-secret", hash_text), hash_text)


class BuildInformation(unittest.TestCase):
    def test_build_info_carries_what_version_prints(self):
        done = subprocess.run([BINARY, "--version"], capture_output=True, text=True, timeout=30)
        version = re.match(r"panos_device_exporter, version (\S+)\n", done.stdout).group(1)
        revision = re.search(r"(?m)^  revision: (\S+)$", done.stdout).group(1)
        self.assertRegex(revision, r"^([0-9a-f]{12}|unknown)$")
        with Simulator(devices=1) as sim:
            with Exporter(env=sim.env(), dotenv="") as exporter:
                exporter.wait_listening()
                status, _, body = request("GET", "/metrics")
        self.assertEqual(status, 200)
        family = families_of(body.decode())["panos_exporter_build_info"]
        self.assertEqual(family["type"], "gauge")
        (labels, value, _), = family["samples"]
        self.assertEqual(dict(labels), {"version": version, "revision": revision})
        self.assertEqual(float(value), 1)


if __name__ == "__main__":
    unittest.main()
