"""A refused password is held, never repeated: once Panorama refuses the credentials of a key
request made while serving, no key request and no query reach it until a SIGHUP, a reload that
reads changed credentials for it, or a restart; POST /-/reload alone lifts nothing, and a
failed reload changes nothing. Every scrape is answered at once with the failure shown, one
record says what to do, and the key that follows a release is recorded as obtained, not as a
refused one renewed. During the back-off after a key request that failed otherwise, no query
goes out with the refused key. In probe mode the records of a failing target all name it, each
failure once."""

import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import exposition  # noqa: E402
from harness import Exporter, Simulator, request, wait_for  # noqa: E402
from probes import PlainControl, settled_log  # noqa: E402

PASSWORD = "h0ld-s3cret"
HOLD = ('Panorama refused the credentials ("Invalid Credential"); no further key request is '
        'sent until a SIGHUP (systemctl reload) or a restart: check the password and the account '
        'on Panorama, then send SIGHUP.')
TARGET_HOLD = ('Panorama refused the credentials ("Invalid Credential"); no further key request '
               "is sent until a reload finds the target's password, user name, host or CA "
               "changed, a SIGHUP (systemctl reload) or a restart: check the password and the "
               "account on Panorama, then correct the password file and reload, or send SIGHUP.")
WEB_CONFIG = "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
RECORD = re.compile(r"^\[(FTAL|ERRO|WARN|INFO|DBUG)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2} (.*)$")
HELD_SECONDS = 30



def private(path, flags):
    """Opens a password file as an operator keeps one: readable by its owner alone."""
    return os.open(path, flags, 0o600)

def replace_file(path, text):
    with open(path + ".new", "w", opener=private) as f:
        f.write(text)
    os.replace(path + ".new", path)


def wait_for_record(exporter, text, start=0):
    """Waits for a record holding `text` among the log lines from `start` on."""
    return wait_for(lambda: any(text in line for line in exporter.log_lines()[start:]), 10)


def samples(body, family):
    _, families = exposition.parse(body.decode())
    return [(dict(pairs), float(value))
            for pairs, value, _ in families.get(family, {"samples": []})["samples"]]


def values(body, family):
    return [value for _, value in samples(body, family)]


def records(exporter, tags=("ERRO", "WARN")):
    out = []
    for line in settled_log(exporter):
        match = RECORD.match(line)
        if match and match.group(1) in tags:
            out.append(match.group(2))
    return out


class HeldCredentials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=4, password=PASSWORD)
        cls.control = PlainControl(cls.sim.port)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.control.set_faults()

    def scrape_held(self, path):
        """Scrapes `path` for HELD_SECONDS; every answer comes at once and shows the hold."""
        deadline = time.monotonic() + HELD_SECONDS
        scrapes = 0
        while time.monotonic() < deadline:
            started = time.monotonic()
            status, _, body = request("GET", path)
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(values(body, "panos_exporter_query_success"), [0.0, 0.0])
            self.assertEqual(values(body, "panos_exporter_credentials_refused"), [1.0])
            self.assertEqual(values(body, "panos_exporter_key_request_failing"), [1.0])
            scrapes += 1
            time.sleep(0.25)
        return body, scrapes

    def test_refused_renewal_is_held_until_a_hangup(self):
        directory = tempfile.mkdtemp(prefix="pde-hold-web-")
        self.addCleanup(shutil.rmtree, directory, True)
        web = os.path.join(directory, "web.yml")
        replace_file(web, WEB_CONFIG)
        exporter = Exporter(env=self.sim.env(PANORAMA_PASSWORD=PASSWORD, LOG_LEVEL="info",
                                             WEB_CONFIG_FILE=web), dotenv="")
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        # The password changes on Panorama: the key expires and the renewal is refused.
        self.control.set_faults(key_lifetime_requests=0, keygen_refused=True)
        status, _, body = request("GET", "/metrics")
        self.assertEqual(values(body, "panos_exporter_credentials_refused"), [1.0])
        self.control.clear_requests()
        body, scrapes = self.scrape_held("/metrics")
        self.assertGreater(scrapes, 40)
        self.assertEqual(self.control.counts(), {})
        failures = {labels["query"]: value for labels, value in
                    samples(body, "panos_exporter_query_failures_total")}
        self.assertGreaterEqual(min(failures.values()), scrapes)
        self.assertEqual(records(exporter), [HOLD])

        # The password is mended. Whoever reaches the endpoint lifts nothing: five reloads by
        # POST, each followed by a scrape, send no key request.
        self.control.set_faults()
        for _ in range(5):
            self.assertEqual(request("POST", "/-/reload")[0], 200)
            _, _, body = request("GET", "/metrics")
            self.assertEqual(values(body, "panos_exporter_credentials_refused"), [1.0])
        # A SIGHUP whose reload fails changes nothing, the hold included.
        replace_file(web, "no_such_key: 1\n")
        exporter.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for_record(exporter, "Reload failed: WEB_CONFIG_FILE"))
        _, _, body = request("GET", "/metrics")
        self.assertEqual(values(body, "panos_exporter_credentials_refused"), [1.0])
        self.assertEqual(self.control.counts(), {})

        # A SIGHUP that reloads lets one key request go.
        replace_file(web, WEB_CONFIG)
        released = len(exporter.log_lines())
        exporter.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for_record(exporter, "Key requests resume", released))
        for _ in range(3):
            status, _, body = request("GET", "/metrics")
            self.assertEqual(values(body, "panos_exporter_query_success"), [1.0, 1.0])
            self.assertEqual(values(body, "panos_exporter_credentials_refused"), [0.0])
            self.assertEqual(values(body, "panos_exporter_key_request_failing"), [0.0])
            self.assertEqual(len(samples(body, "panos_device_online")), 4)
        self.assertEqual(self.control.counts().get("keygen"), 1)
        # The key after the release replaced no refused key: said so, and no renewal counted.
        after = settled_log(exporter)[released:]
        self.assertTrue(any("An API key was obtained from %s." % self.sim.host in line
                            for line in after), after)
        self.assertFalse(any("refused the API key" in line for line in after), after)
        self.assertEqual(values(body, "panos_exporter_key_renewals_total"), [0.0])
        self.assertIsNone(exporter.proc.poll())
        self.assertNotIn(PASSWORD, exporter.stdout.text() + exporter.stderr.text())

    def test_no_query_goes_out_with_a_refused_key_during_a_back_off(self):
        exporter = Exporter(env=self.sim.env(PANORAMA_PASSWORD=PASSWORD, LOG_LEVEL="info"),
                            dotenv="")
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        # The key expires and the key request gets an answer without a key: a back-off, no hold.
        self.control.set_faults(key_lifetime_requests=0, keygen_without_key=True)
        _, _, body = request("GET", "/metrics")
        self.assertEqual(values(body, "panos_exporter_credentials_refused"), [0.0])
        self.control.clear_requests()
        for _ in range(20):
            started = time.monotonic()
            _, _, body = request("GET", "/metrics")
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(values(body, "panos_exporter_query_success"), [0.0, 0.0])
            self.assertEqual(values(body, "panos_exporter_key_request_failing"), [1.0])
        self.assertEqual(self.control.counts(), {})
        failures = [r for r in records(exporter) if r.startswith("Key renewal failed")]
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("renewal deferred for 10 s after a failed key request", failures[0])


class TargetRecords(unittest.TestCase):
    """Two targets, one of them failing in turn in each way; its records name it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-hold-")
        cls.good = Simulator(devices=2, password=PASSWORD)
        cls.bad = Simulator(devices=3, extra_args=("--seed", "2"), password=PASSWORD)
        cls.control = PlainControl(cls.bad.port)
        cls.password_file = os.path.join(cls.dir, "bad.password")
        cls.write_password("wrong")
        with open(os.path.join(cls.dir, "good.password"), "w", opener=private) as f:
            f.write(PASSWORD)
        cls.targets = os.path.join(cls.dir, "targets.yml")
        with open(cls.targets, "w") as f:
            for name, sim in (("good", cls.good), ("bad", cls.bad)):
                f.write("%s  - name: %s\n    host: %s\n    username: admin\n"
                        "    password_file: %s.password\n    ca_file: %s\n"
                        % ("targets:\n" if name == "good" else "", name, sim.host, name, sim.ca))
        cls.prefix = "Target bad (%s): " % cls.bad.host

    @classmethod
    def write_password(cls, password):
        with open(cls.password_file, "w", opener=private) as f:
            f.write(password)

    @classmethod
    def tearDownClass(cls):
        cls.good.stop()
        cls.bad.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start(self):
        exporter = Exporter(env={"TARGETS_FILE": self.targets, "LOG_LEVEL": "info"})
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        self.assertEqual(request("GET", "/probe?target=good")[0], 200)
        return exporter

    def probe_bad(self, headers=None):
        status, _, body = request("GET", "/probe?target=bad", headers)
        self.assertEqual(status, 200)
        return body

    def failing_records(self, exporter):
        """The error and warning records, each of which must name the failing target."""
        found = records(exporter)
        for record in found:
            self.assertTrue(record.startswith(self.prefix), record)
        return [record[len(self.prefix):] for record in found]

    def assertHeldFor(self, seconds):
        """Probes the held target for `seconds`: each probe shows the hold, none reaches it."""
        self.control.clear_requests()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            body = self.probe_bad()
            self.assertEqual(values(body, "panos_exporter_query_success"), [0.0, 0.0])
            self.assertEqual(values(body, "panos_exporter_credentials_refused"), [1.0])
            time.sleep(0.25)
        self.assertEqual(self.control.counts(), {})

    def test_refused_password_is_held_then_mended_by_a_reload(self):
        self.write_password("wrong")
        self.addCleanup(self.write_password, "wrong")
        with open(self.targets) as f:
            targets_text = f.read()
        self.addCleanup(replace_file, self.targets, targets_text)
        exporter = self.start()
        self.control.clear_requests()
        for _ in range(5):
            body = self.probe_bad()
            self.assertEqual(values(body, "panos_exporter_query_success"), [0.0, 0.0])
            self.assertEqual(values(body, "panos_exporter_credentials_refused"), [1.0])
        self.assertEqual(self.control.counts(), {"keygen": 1})
        _, _, metrics = request("GET", "/metrics")
        refused = {labels["target"]: (labels["panorama_server"], value) for labels, value in
                   samples(metrics, "panos_exporter_credentials_refused")}
        self.assertEqual(refused, {"good": (self.good.host, 0.0), "bad": (self.bad.host, 1.0)})
        self.assertEqual(self.failing_records(exporter), [TARGET_HOLD])

        # A reload by POST that reads the password file unchanged lifts nothing.
        self.assertEqual(request("POST", "/-/reload")[0], 200)
        self.assertHeldFor(10)
        # A SIGHUP lifts the hold, unchanged file or not: one key request, refused again.
        self.control.clear_requests()
        hangup = len(exporter.log_lines())
        exporter.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for_record(exporter, "Key requests resume", hangup))
        self.probe_bad()
        self.assertEqual(self.control.counts(), {"keygen": 1})
        self.assertHeldFor(2)

        # The password is mended, but the reload fails: nothing changes, the hold included.
        self.write_password(PASSWORD)
        replace_file(self.targets, targets_text + "  - name: bad\n")
        failed = len(exporter.log_lines())
        exporter.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for_record(exporter, "Reload failed: TARGETS_FILE", failed))
        self.assertEqual(request("POST", "/-/reload")[0], 500)
        self.assertHeldFor(2)

        # A reload that reads the mended password: exactly one key request, and service.
        replace_file(self.targets, targets_text)
        self.assertEqual(request("POST", "/-/reload")[0], 200)
        for _ in range(3):
            body = self.probe_bad()
            self.assertEqual(values(body, "panos_exporter_query_success"), [1.0, 1.0])
            self.assertEqual(len(samples(body, "panos_device_online")), 3)
        self.assertEqual(self.control.counts()["keygen"], 1)

    def test_each_failure_is_written_once_naming_the_target(self):
        self.write_password(PASSWORD)
        self.addCleanup(self.write_password, "wrong")
        self.addCleanup(self.control.set_faults)
        exporter = self.start()
        self.probe_bad()
        cases = [
            ({"only": "inventory", "error_answer": "no such command"},
             None, ['inventory query failed: Panorama answered with an error: '
                    '"no such command" (code 13)']),
            ({"only": "health", "html": True},
             None, ["health query failed: expected element type <response> but have <html>"]),
            ({"delay": 3}, {"X-Prometheus-Scrape-Timeout-Seconds": "1"},
             ["inventory query failed for a scrape: no answer within the",
              "health query failed for a scrape: no answer within the"]),
        ]
        for faults, headers, want in cases:
            with self.subTest(faults=faults):
                before = len(self.failing_records(exporter))
                self.control.set_faults(**faults)
                self.probe_bad(headers)
                self.control.set_faults()
                got = self.failing_records(exporter)[before:]
                self.assertEqual(len(got), len(want), got)
                for record, start in zip(got, want):
                    self.assertTrue(record.startswith(start), (record, start))
                # The gather cancelled at the deadline ends before the next case.
                time.sleep(0.5 if headers else 0)


if __name__ == "__main__":
    unittest.main()
