"""What a service manager or Kubernetes relies on: /-/healthy and /-/ready answer without a
request to Panorama, and SIGTERM or SIGINT ends the service promptly with status 0, also as
PID 1 of a PID namespace of its own (a container), where a signal without a handler is lost."""

import crypt
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, Exporter, Simulator, port_open, request, wait_for  # noqa: E402

# A stop ends the process within this; the service itself aims at one second.
STOP_BOUND = 2.0
URL = "http://127.0.0.1:%d" % PORT


def pid_namespace_reason():
    done = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True)
    return None if done.returncode == 0 else "cannot make a PID namespace here: " + \
        done.stderr.decode().strip()


def first_child(pid, timeout=5.0):
    """The process that `unshare --fork` started: PID 1 of the new namespace."""
    children = []

    def found():
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children[:] = [int(c) for c in f.read().split()]
        except OSError:
            pass
        return bool(children)

    if not wait_for(found, timeout):
        raise AssertionError("unshare started no process")
    return children[0]


def scrape(results, path="/metrics"):
    try:
        with urllib.request.urlopen(URL + path, timeout=30) as answer:
            results.append((answer.status, answer.read()))
    except (OSError, urllib.error.URLError) as failure:
        results.append((None, str(failure).encode()))


class HealthEndpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=3)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.set_faults()

    def test_answers_come_from_the_exporter_alone(self):
        cases = [
            ("GET", "/-/healthy", 200, b"Healthy.\n"),
            ("HEAD", "/-/healthy", 200, b""),
            ("GET", "/-/ready", 200, b"Ready.\n"),
            ("HEAD", "/-/ready", 200, b""),
            ("POST", "/-/healthy", 405, b"Only GET and HEAD are answered here.\n"),
            ("DELETE", "/-/ready", 405, b"Only GET and HEAD are answered here.\n"),
            ("GET", "/-/ready/", 404, b"404 page not found\n"),
        ]
        with Exporter(env=self.sim.env(LOG_LEVEL="error"), dotenv="") as exporter:
            exporter.wait_listening()
            self.sim.clear_requests()
            for method, path, status, body in cases:
                with self.subTest(method=method, path=path):
                    got_status, headers, got_body = request(method, path)
                    self.assertEqual(got_status, status)
                    self.assertEqual(got_body, body)
                    if status != 404:
                        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                    if status == 405:
                        self.assertEqual(headers["allow"], "GET, HEAD")
            self.assertEqual(self.sim.requests(), [])

    def test_ready_only_once_the_key_is_in(self):
        self.sim.set_faults(delay=2, only="keygen")
        self.sim.clear_requests()
        with Exporter(env=self.sim.env(LOG_LEVEL="error"), dotenv="") as exporter:
            self.assertTrue(wait_for(lambda: len(self.sim.requests()) == 1, 10))
            # The key request is on its way: nothing answers yet, readiness included.
            self.assertFalse(port_open())
            self.assertIsNone(exporter.proc.poll())
            exporter.wait_listening()
            self.assertEqual(request("GET", "/-/ready")[0], 200)

    def test_ready_with_a_targets_file_before_any_target_is_asked(self):
        with tempfile.TemporaryDirectory() as directory:
            targets = os.path.join(directory, "targets.yml")
            with open(targets, "w") as f:
                f.write("targets:\n  - name: emea\n    host: %s\n    username: admin\n"
                        "    password_env: PANORAMA_PASSWORD\n    ca_file: %s\n"
                        % (self.sim.host, self.sim.ca))
            env = {"TARGETS_FILE": targets, "PANORAMA_PASSWORD": "admin", "LOG_LEVEL": "error"}
            self.sim.clear_requests()
            with Exporter(env=env, dotenv="") as exporter:
                exporter.wait_listening()
                for path, text in (("/-/ready", b"Ready.\n"), ("/-/healthy", b"Healthy.\n")):
                    status, _, body = request("GET", path)
                    self.assertEqual((status, body), (200, text))
            self.assertEqual(self.sim.requests(), [])

    def test_behind_basic_authentication_like_every_path(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            hashed = crypt.crypt("s3cret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))
        with tempfile.TemporaryDirectory() as directory:
            web = os.path.join(directory, "web.yml")
            with open(web, "w") as f:
                f.write("basic_auth_users:\n  probe: %s\n" % hashed)
            env = self.sim.env(LOG_LEVEL="error", WEB_CONFIG_FILE=web)
            with Exporter(env=env, dotenv="") as exporter:
                exporter.wait_listening()
                for path in ("/-/healthy", "/-/ready"):
                    with self.subTest(path=path):
                        self.assertEqual(request("GET", path)[0], 401)
                        authorized = {"Authorization": "Basic cHJvYmU6czNjcmV0"}  # probe:s3cret
                        self.assertEqual(request("GET", path, authorized)[0], 200)


class Stop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=3)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.set_faults()

    def assert_stopped(self, exporter, signalled_at, name="SIGTERM"):
        code = exporter.wait_exit(10)
        elapsed = time.monotonic() - signalled_at
        self.assertEqual(code, 0, exporter.stdout.text() + exporter.stderr.text())
        self.assertLess(elapsed, STOP_BOUND)
        lines = exporter.log_lines()
        stops = [line for line in lines if "Received %s: stopping" % name in line]
        self.assertEqual(len(stops), 1, lines)
        self.assertTrue(lines[-1].startswith("[INFO] ") and lines[-1] == stops[0], lines)
        self.assertEqual(exporter.stderr.text(), "")
        return elapsed

    def test_a_signal_ends_a_serving_exporter(self):
        for name in ("SIGTERM", "SIGINT"):
            with self.subTest(signal=name):
                with Exporter(env=self.sim.env(), dotenv="") as exporter:
                    exporter.wait_listening()
                    self.assertEqual(request("GET", "/metrics")[0], 200)
                    at = time.monotonic()
                    exporter.proc.send_signal(getattr(signal, name))
                    self.assert_stopped(exporter, at, name)

    def test_a_scrape_in_flight_ends_before_the_process(self):
        with Exporter(env=self.sim.env(), dotenv="") as exporter:
            exporter.wait_listening()
            self.sim.set_faults(delay=0.3, only="inventory")
            self.sim.clear_requests()
            results = []
            scraping = threading.Thread(target=scrape, args=(results,))
            scraping.start()
            self.assertTrue(wait_for(lambda: any("devices" in r.get("query", {}).get("cmd", "")
                                                 for r in self.sim.requests()), 10))
            at = time.monotonic()
            exporter.proc.send_signal(signal.SIGTERM)
            # No new connection is taken once the stop began.
            self.assertTrue(wait_for(lambda: not port_open() or exporter.proc.poll() is not None,
                                     STOP_BOUND))
            scraping.join(10)
            self.assert_stopped(exporter, at)
            status, body = results[0]
            self.assertEqual(status, 200, body)
            self.assertEqual(body.count(b"panos_device_online{"), 3)

    def test_a_scrape_that_outlasts_the_bound_is_cut(self):
        with Exporter(env=self.sim.env(), dotenv="") as exporter:
            exporter.wait_listening()
            self.sim.set_faults(delay=20, only="inventory")
            self.sim.clear_requests()
            results = []
            scraping = threading.Thread(target=scrape, args=(results,))
            scraping.start()
            self.assertTrue(wait_for(lambda: len(self.sim.requests()) >= 1, 10))
            at = time.monotonic()
            exporter.proc.send_signal(signal.SIGTERM)
            elapsed = self.assert_stopped(exporter, at)
            # It waited for the scrape as long as it could, then cut it.
            self.assertGreater(elapsed, 0.8)
            scraping.join(10)
            self.assertIsNone(results[0][0])

    def test_as_pid_one_also_while_the_key_is_asked_for(self):
        reason = pid_namespace_reason()
        if reason:
            self.skipTest(reason)
        for phase in ("serving", "asking for the key"):
            with self.subTest(phase=phase):
                self.sim.set_faults(**({"delay": 30, "only": "keygen"}
                                       if phase != "serving" else {}))
                self.sim.clear_requests()
                with Exporter(env=self.sim.env(), dotenv="",
                              wrapper=("unshare", "--pid", "--fork")) as exporter:
                    pid_one = first_child(exporter.proc.pid)
                    if phase == "serving":
                        exporter.wait_listening()
                    else:
                        self.assertTrue(wait_for(lambda: len(self.sim.requests()) == 1, 10))
                    at = time.monotonic()
                    os.kill(pid_one, signal.SIGTERM)
                    self.assert_stopped(exporter, at)


if __name__ == "__main__":
    unittest.main()
