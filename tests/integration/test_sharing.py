"""Gentle on Panorama and on itself: overlapping scrapes share one query pair, a scrape with a
deadline is answered by it with what Panorama gave by then, a client that leaves is noticed,
a key request outlives the scrape that started it, and scrapes beyond the limit are refused
at once without any work."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, Exporter, Simulator, request  # noqa: E402
from probes import (PlainControl, device_serials, families_of, health_values,  # noqa: E402
                    in_parallel, settled_log, timed_scrape)

DEVICES = 8
TIMEOUT_HEADER = "X-Prometheus-Scrape-Timeout-Seconds"


def exporter_values(text):
    """{(family, query label or None): value} of the panos_exporter_* families."""
    values = {}
    for name, family in families_of(text).items():
        if name.startswith("panos_exporter_"):
            for pairs, value, _ in family["samples"]:
                values[(name, dict(pairs).get("query"))] = float(value)
    return values


def success(text):
    values = exporter_values(text)
    return (values[("panos_exporter_query_success", "inventory")],
            values[("panos_exporter_query_success", "health")])


def scrape(headers=None):
    """(status, body text, seconds taken) of one GET /metrics."""
    started = time.monotonic()
    status, _, body = request("GET", "/metrics", headers)
    return status, body.decode("utf-8", "replace"), time.monotonic() - started



def leave_after(seconds):
    """Sends a scrape request and closes the connection unanswered after `seconds`."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=seconds) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n")
        try:
            return s.recv(65536)
        except socket.timeout:
            return b""


def warnings(exporter):
    return [line for line in settled_log(exporter) if line.startswith("[WARN]")]


class SharingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES, extra_args=["--static"])
        cls.control = PlainControl(cls.sim.port)
        cls.serials = sorted(d["serial"] for d in cls.control.devices()["devices"])

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.control.set_faults()

    def tearDown(self):
        self.control.set_faults()

    def start(self, **settings):
        exporter = Exporter(env=self.sim.env(LOG_LEVEL="debug", **settings), dotenv="")
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        self.control.clear_requests()
        return exporter

    def test_overlapping_scrapes_share_one_query_pair(self):
        self.start()
        # Slow answers make the scrapes overlap whatever the order of their arrival.
        self.control.set_faults(delay=1.5)
        answers = in_parallel([scrape] * 10)
        self.assertEqual(self.control.counts(), {"inventory": 1, "health": 1})
        for status, text, _ in answers:
            self.assertEqual(status, 200)
            self.assertEqual(device_serials(text), self.serials)
            self.assertEqual(success(text), (1, 1))
        device_lines = {"\n".join(line for line in text.splitlines()
                                  if line.startswith("panos_device_"))
                        for _, text, _ in answers}
        self.assertEqual(len(device_lines), 1, "the scrapes differ in their device lines")

        # Nothing is kept: the next scrape asks again, and counts who joined.
        self.control.set_faults()
        status, text, _ = scrape()
        self.assertEqual(self.control.counts(), {"inventory": 2, "health": 2})
        values = exporter_values(text)
        self.assertEqual(values[("panos_exporter_scrapes_joined_total", None)], 9)
        self.assertEqual(values[("panos_exporter_query_failures_total", "health")], 0)

    def test_deadline_answers_with_what_panorama_gave(self):
        exporter = self.start()
        self.control.set_faults(only="health", delay=5)
        status, text, seconds = scrape({TIMEOUT_HEADER: "2"})
        self.assertEqual(status, 200)
        self.assertLess(seconds, 2.0)
        self.assertEqual(device_serials(text), self.serials)
        self.assertEqual(health_values(text), {"0"})
        self.assertIn("panos_device_info", families_of(text))
        self.assertEqual(success(text), (1, 0))
        values = exporter_values(text)
        self.assertEqual(values[("panos_exporter_query_failures_total", "health")], 1)
        self.assertEqual(values[("panos_exporter_query_failures_total", "inventory")], 0)
        health_warnings = [line for line in warnings(exporter) if "health query failed" in line]
        self.assertEqual(len(health_warnings), 1, health_warnings)
        self.assertRegex(health_warnings[0], r"no answer within the 1\.[0-9]+ s it had before "
                                             r"its deadline\.$")
        # Without the header the scrape waits for Panorama as before.
        self.control.set_faults(only="health", delay=1)
        status, text, seconds = scrape()
        self.assertEqual(success(text), (1, 1))
        self.assertGreater(seconds, 1.0)

    def test_joined_scrape_is_served_by_its_own_deadline(self):
        self.start()
        self.control.set_faults(only="health", delay=3)

        def patient():
            return scrape({TIMEOUT_HEADER: "10"})

        def impatient():
            time.sleep(0.5)  # joins the gather the patient scrape started
            return scrape({TIMEOUT_HEADER: "1"})

        (patient_status, patient_text, patient_seconds), \
            (impatient_status, impatient_text, impatient_seconds) = \
            in_parallel([patient, impatient])
        self.assertEqual((patient_status, impatient_status), (200, 200))
        self.assertLess(impatient_seconds, 1.0)
        self.assertEqual(success(impatient_text), (1, 0))
        self.assertGreater(patient_seconds, 2.5)
        self.assertEqual(success(patient_text), (1, 1))
        self.assertEqual(exporter_values(patient_text)[
            ("panos_exporter_scrapes_joined_total", None)], 1)
        self.assertEqual(self.control.counts(), {"inventory": 1, "health": 1})

    def test_cancelled_scrape_is_logged_and_its_key_request_finishes(self):
        exporter = self.start()
        keys_before = self.control.keys()
        # Every key is refused, and the key request takes longer than the client waits.
        self.control.set_faults(only="keygen", delay=3, key_lifetime_requests=0)
        self.assertEqual(leave_after(1.0), b"")
        time.sleep(3)
        keys = self.control.keys()
        self.assertEqual(keys["requests"], keys_before["requests"] + 1)
        self.assertEqual(keys["generation"], keys_before["generation"] + 1)
        # The new key serves the next scrape without another key request.
        self.control.set_faults()
        status, _, text, _, _ = timed_scrape()
        self.assertEqual(status, 200)
        self.assertEqual(success(text), (1, 1))
        self.assertEqual(self.control.keys()["requests"], keys["requests"])
        self.assertEqual(exporter_values(text)[("panos_exporter_scrapes_cancelled_total", None)],
                         1)
        cancelled = [line for line in warnings(exporter) if "Scrape cancelled" in line]
        self.assertEqual(len(cancelled), 1, cancelled)
        self.assertRegex(cancelled[0], r"Scrape cancelled after [0-9.]+ s: its client has gone; "
                                       r"queries still open: inventory, health\.$")

    def test_short_key_lifetime_fails_no_query(self):
        exporter = self.start()
        # A key lifetime of 30 s against a 10 s scrape interval, in a tenth of the time.
        self.control.set_faults(key_lifetime_seconds=3)
        for _ in range(10):
            status, _, text, _, _ = timed_scrape()
            self.assertEqual(success(text), (1, 1))
            time.sleep(1)
        self.assertGreaterEqual(self.control.keys()["generation"], 2)
        log = settled_log(exporter)
        self.assertEqual([line for line in log if line.startswith("[ERRO]")], [])

    def test_key_request_is_a_post_and_no_url_carries_the_password(self):
        self.start()
        self.control.set_faults(key_lifetime_requests=0)
        scrape()
        self.control.set_faults()
        requests = self.control.requests()
        keygen = [r for r in requests if r["query"].get("type") == "keygen"]
        self.assertEqual(len(keygen), 1)
        self.assertEqual(keygen[0]["method"], "POST")
        self.assertEqual(keygen[0]["form"], {"user": "admin", "password": "admin"})
        for r in requests:
            self.assertNotIn("password", r["raw_query"])
            self.assertNotIn("user=", r["raw_query"])


class LimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES, extra_args=["--static"])
        cls.control = PlainControl(cls.sim.port)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_scrapes_beyond_the_limit_are_refused_at_once(self):
        exporter = Exporter(env=self.sim.env(MAX_CONCURRENT_SCRAPES="2"), dotenv="")
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        self.control.set_faults(delay=2)
        self.control.clear_requests()

        def late():
            time.sleep(0.7)  # the two others are being served by now
            return scrape()

        answers = in_parallel([scrape, scrape, late])
        self.control.set_faults()
        self.assertEqual([status for status, _, _ in answers], [200, 200, 503])
        _, refusal, seconds = answers[2]
        self.assertLess(seconds, 0.5)
        self.assertEqual(refusal, "Too many scrapes at once (at most 2); try again later.\n")
        # The refused scrape started nothing: the two others shared one pair.
        self.assertEqual(self.control.counts(), {"inventory": 1, "health": 1})
        status, text, _ = scrape()
        self.assertIn('promhttp_metric_handler_requests_total{code="503"} 1', text)

    def test_a_limit_that_is_not_a_positive_integer_refuses_the_start(self):
        for value in ("0", "-1", "1.5", "x", "16 ", "1000001"):
            with self.subTest(value=value):
                with Exporter(env=self.sim.env(MAX_CONCURRENT_SCRAPES=value),
                              dotenv="") as exporter:
                    self.assertEqual(exporter.wait_exit(), 78)
                    fatal = [line for line in exporter.log_lines() if line.startswith("[FTAL]")]
                    self.assertEqual(len(fatal), 1, exporter.log_lines())
                    self.assertIn("MAX_CONCURRENT_SCRAPES '%s' is not a positive integer" % value,
                                  fatal[0])


if __name__ == "__main__":
    unittest.main()
