"""Faults on the Panorama side: answers that stall, trickle, break off, never finish the TLS
handshake, are huge, hostile or malformed. After each one the exporter keeps serving every
device, the faulty scrape ends within the request bounds, the log names no secret and the
resident memory comes back to about where it was."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import secret_forms  # noqa: E402
from harness import PORT, Exporter, Simulator, wait_for  # noqa: E402
from probes import (PlainControl, device_line_count, device_serials, health_values,  # noqa: E402
                    peak_rss_mb, reset_peak_rss, rss_mb, settled_log, single_value,
                    timed_scrape, wait_until_idle)

DEVICES = 20
# What a fault may leave behind in resident memory (glibc keeps some freed memory that is not
# at the top of its heaps).
SETTLED_SLACK_MB = 20
# What a fault may leave behind in memory handed out by the allocator, which is what a leak
# would show in.
IN_USE_SLACK_MB = 8
# What an answer may add to resident memory at its peak: far below the 200 MB answer, which
# is decoded as it streams in.
PEAK_SLACK_MB = 16
# Panorama's request bound, and the TLS handshake bound, of the exporter's HTTPS client.
REQUEST_BOUND_S = 120
HANDSHAKE_BOUND_S = 10
# Time a fault that fails at once may take, on a loaded machine.
QUICK_S = 10


def device_lines(text):
    return sorted(line for line in text.splitlines() if line.startswith("panos_device_"))


class PanoramaFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES, extra_args=["--static"],
                            password=secret_forms.PASSWORD, key=secret_forms.KEY)
        cls.control = PlainControl(cls.sim.port)
        cls.exporter = Exporter(env=cls.sim.env(PANORAMA_PASSWORD=secret_forms.PASSWORD,
                                                LOG_LEVEL="debug"), dotenv="")
        cls.exporter.wait_listening()
        cls.pid = cls.exporter.proc.pid
        cls.serials = sorted(d["serial"] for d in cls.control.devices()["devices"])
        for _ in range(3):  # warm-up: connections, pools and allocator arenas in place
            cls.normal = cls.scrape_all_devices()
        # With --static, the answers and so the device lines never change.
        cls.normal_lines = device_lines(cls.normal)

    @classmethod
    def tearDownClass(cls):
        cls.exporter.stop()
        cls.sim.stop()

    @classmethod
    def scrape_all_devices(cls):
        status, _, text, _, _ = timed_scrape()
        assert status == 200, status
        assert device_serials(text) == cls.serials, "a normal scrape lost devices"
        return text

    def memory(self):
        """(resident MiB, allocator MiB in use) after a normal scrape."""
        in_use = single_value(self.scrape_all_devices(), "cxx_malloc_in_use_bytes")
        return rss_mb(self.pid), in_use / 2**20

    def setUp(self):
        self.control.set_faults()
        self.control.clear_requests()

    def tearDown(self):
        self.control.set_faults()

    def error_records(self):
        return [line for line in settled_log(self.exporter) if line.startswith("[ERRO]")]

    def assertRecoveredFrom(self, before):
        """The exporter still runs, serves every device again, has logged no secret, and its
        memory is close to its level `before` the fault."""
        self.assertIsNone(self.exporter.proc.poll(), "the exporter has exited")
        after = self.memory()
        for stream in (self.exporter.stdout.text(), self.exporter.stderr.text()):
            self.assertEqual(secret_forms.leaks(stream), [])
        sys.stderr.write("  resident %.1f -> %.1f MiB, in use %.1f -> %.1f MiB\n"
                         % (before[0], after[0], before[1], after[1]))
        self.assertLess(after[0], before[0] + SETTLED_SLACK_MB)
        self.assertLess(after[1], before[1] + IN_USE_SLACK_MB)

    def scrape_under(self, faults, patience):
        """One scrape with `faults` switched on: (status, text, seconds, peak MiB added)."""
        self.control.set_faults(**faults)
        peak_valid = reset_peak_rss(self.pid)
        rss_before = rss_mb(self.pid)
        status, _, text, elapsed, raw = timed_scrape(timeout=patience)
        self.control.set_faults()
        # Without a peak reset, the lifetime peak bounds the fault's from above.
        peak_added = peak_rss_mb(self.pid) - rss_before
        sys.stderr.write("  %s: %.2f s, peak %+.1f MiB%s\n" % (
            faults, elapsed, peak_added, "" if peak_valid else " (lifetime peak)"))
        self.assertEqual(secret_forms.leaks(raw), [])
        return status, text, elapsed, peak_added

    def test_answers_that_fail_or_mislead(self):
        no_devices, zero_health, same_as_normal = "none", "zeros", "same"
        # (name, faults, expected devices, error record expected, patience, peak slack)
        cases = [
            ("cut off mid-body", {"drop_mid_body": True}, no_devices, True, QUICK_S,
             PEAK_SLACK_MB),
            ("HTML page", {"html": True}, no_devices, True, QUICK_S, PEAK_SLACK_MB),
            ("5xx with a valid envelope", {"status": 503}, same_as_normal, False, QUICK_S,
             PEAK_SLACK_MB),
            ("invalid UTF-8 in the first inventory entry",
             {"invalid_utf8": True, "only": "inventory"}, no_devices, True, QUICK_S,
             PEAK_SLACK_MB),
            ("invalid UTF-8 in the health answer", {"invalid_utf8": True, "only": "health"},
             zero_health, True, QUICK_S, PEAK_SLACK_MB),
            ("billion laughs", {"billion_laughs": True}, no_devices, True, QUICK_S,
             PEAK_SLACK_MB),
            ("200 MB inventory answer", {"huge": 200 * 1000 * 1000, "only": "inventory"},
             same_as_normal, False, REQUEST_BOUND_S + 30, PEAK_SLACK_MB),
            # The decoder takes elements nested up to 256 deep and refuses deeper ones, before
            # the parser's record of the open elements can grow with them.
            ("200 unread nested levels in both answers", {"nest": 200}, same_as_normal, False,
             QUICK_S, PEAK_SLACK_MB),
            ("100,000 nested levels in both answers", {"nest": 100000}, no_devices, True,
             QUICK_S, PEAK_SLACK_MB),
        ]
        for name, faults, expected, logs_error, patience, peak_slack in cases:
            with self.subTest(name):
                before = self.memory()
                errors_before = len(self.error_records())
                status, text, elapsed, peak_added = self.scrape_under(faults, patience)
                self.assertEqual(status, 200)
                self.assertLess(elapsed, patience)
                if expected == no_devices:
                    self.assertEqual(device_line_count(text), 0)
                    self.assertIn("process_open_fds", text)
                elif expected == zero_health:
                    self.assertEqual(device_serials(text), self.serials)
                    self.assertEqual(health_values(text), {"0"})
                else:
                    self.assertEqual(device_lines(text), self.normal_lines)
                new_errors = self.error_records()[errors_before:]
                if logs_error:
                    self.assertTrue(new_errors, "no error record for %s" % name)
                else:
                    self.assertEqual(new_errors, [])
                self.assertLess(peak_added, peak_slack)
                self.assertRecoveredFrom(before)

    def test_abandoned_scrapes_cancel_their_requests(self):
        # Each answer would take far longer than anyone waits; the client gives up instead,
        # and its two Panorama requests must go with it.
        cases = [
            ("stall before the headers", {"delay": 3600}),
            ("stall after the first body byte", {"trickle": 0.001}),
            ("one byte a second", {"trickle": 1}),
        ]
        for name, faults in cases:
            with self.subTest(name):
                before = self.memory()
                self.control.clear_requests()
                self.control.set_faults(**faults)
                with socket.create_connection(("127.0.0.1", PORT)) as client:
                    client.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertTrue(wait_for(lambda: len(self.control.requests()) == 2, 20))
                    time.sleep(2)  # the answers are under way (or stalled) by now
                    self.control.set_faults()
                    # This scrape joins the stalled gather; its deadline answers it.
                    busy = timed_scrape(scrape_timeout=3)[2]
                    self.assertEqual(
                        (single_value(busy, "promhttp_metric_handler_requests_in_flight") >= 2,
                         single_value(busy, "cxx_upstream_requests_in_flight") >= 2),
                        (True, True), "the abandoned scrape should still be running here")
                left = time.monotonic()
                reading = wait_until_idle(upstream_idle=0, timeout=20)
                sys.stderr.write("  %s: idle again %.1f s after the client left\n"
                                 % (name, time.monotonic() - left))
                self.assertEqual(reading, (1, 0))
                self.assertRecoveredFrom(before)

    def test_trickled_answer_ends_within_the_request_bound(self):
        before = self.memory()
        errors_before = len(self.error_records())
        status, text, elapsed, _ = self.scrape_under({"trickle": 1}, REQUEST_BOUND_S + 60)
        self.assertEqual(status, 200)
        # Cut off by the request bound, and by nothing sooner: the body was still coming.
        self.assertGreater(elapsed, REQUEST_BOUND_S - QUICK_S)
        self.assertLess(elapsed, REQUEST_BOUND_S + 30)
        self.assertEqual(device_line_count(text), 0)
        self.assertEqual(len(self.error_records()) - errors_before, 2)
        self.assertRecoveredFrom(before)

    def test_tls_handshake_that_never_finishes(self):
        before = self.memory()
        # Only new connections stall, so first let a broken answer close the pooled ones.
        self.control.set_faults(drop_mid_body=True)
        timed_scrape()
        errors_before = len(self.error_records())
        status, text, elapsed, _ = self.scrape_under({"stall_tls": True}, 60)
        self.assertEqual(status, 200)
        self.assertGreater(elapsed, HANDSHAKE_BOUND_S - 1)
        self.assertLess(elapsed, HANDSHAKE_BOUND_S + QUICK_S)
        self.assertEqual(device_line_count(text), 0)
        new_errors = self.error_records()[errors_before:]
        self.assertEqual(len(new_errors), 2, new_errors)
        for record in new_errors:
            self.assertIn("/api", record)
            self.assertNotIn("?", record)
        self.assertRecoveredFrom(before)


if __name__ == "__main__":
    unittest.main()
