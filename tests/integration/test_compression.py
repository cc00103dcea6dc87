"""Gzip bodies as the clients that scrape the exporter read them: curl --compressed and
Python's gzip and zlib, on a fleet large enough for the compressed body to go out in several
pieces. (A real Prometheus reads them in test_prometheus.py.)"""

import gzip
import os
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, Exporter, Simulator, request  # noqa: E402

DEVICES = 1500
URL = "http://127.0.0.1:%d/metrics" % PORT
PROTOBUF = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
            "encoding=delimited")


def device_lines(text):
    """The device samples: the rest of a body (process figures, self-metrics) moves."""
    return [line for line in text.splitlines() if line.startswith("panos_device_")]


def single_gzip_member(body):
    """The content of a body that must be exactly one whole gzip stream."""
    inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
    content = inflater.decompress(body) + inflater.flush()
    if not inflater.eof:
        raise AssertionError("the gzip stream is cut short")
    if inflater.unused_data:
        raise AssertionError("%d bytes follow the gzip stream" % len(inflater.unused_data))
    return content


class GzipBodies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES, extra_args=["--static"])
        cls.addClassCleanup(cls.sim.stop)
        cls.exporter = Exporter(env=cls.sim.env(LOG_LEVEL="error"), dotenv="")
        cls.addClassCleanup(cls.exporter.stop)
        cls.exporter.wait_listening()
        status, _, body = request("GET", "/metrics")
        assert status == 200, status
        cls.plain_lines = device_lines(body.decode())
        online = [line for line in cls.plain_lines if line.startswith("panos_device_online{")]
        assert len(online) == DEVICES, len(online)

    def gzip_scrape(self, accept=None):
        headers = {"Accept-Encoding": "gzip"}
        if accept:
            headers["Accept"] = accept
        status, response_headers, body = request("GET", "/metrics", headers)
        self.assertEqual(status, 200)
        self.assertEqual(response_headers.get("content-encoding"), "gzip")
        # Several pieces of the connection's writes, not one small stream.
        self.assertGreater(len(body), 64 * 1024)
        return body

    def test_curl_compressed_reads_the_same_samples(self):
        result = subprocess.run(["curl", "--silent", "--show-error", "--fail", "--compressed",
                                 "--dump-header", "-", URL],
                                capture_output=True, timeout=120, check=True)
        head, _, body = result.stdout.partition(b"\r\n\r\n")
        self.assertIn(b"content-encoding: gzip", head.lower())
        self.assertEqual(device_lines(body.decode()), self.plain_lines)

    def test_python_reads_one_whole_gzip_stream(self):
        body = self.gzip_scrape()
        content = single_gzip_member(body)
        self.assertEqual(gzip.decompress(body), content)
        self.assertEqual(device_lines(content.decode()), self.plain_lines)

    def test_protobuf_body_is_one_whole_gzip_stream(self):
        status, headers, plain = request("GET", "/metrics", {"Accept": PROTOBUF})
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("application/vnd.google.protobuf"))
        content = single_gzip_member(self.gzip_scrape(PROTOBUF))
        # The bodies differ only where the process figures and self-metrics move.
        self.assertGreater(len(content), 12 * DEVICES * 100)
        self.assertLess(abs(len(content) - len(plain)), 100)


if __name__ == "__main__":
    unittest.main()
