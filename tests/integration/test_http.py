"""The HTTP service of the real binary: routing, redirects, the server's own answers."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, Exporter, Simulator, parse_response, raw_exchange, request  # noqa: E402

ANCHOR = b'<a href="/metrics">Permanent Redirect</a>.\n\n'


class Http(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=3)
        cls.exporter = Exporter(env=cls.sim.env(LOG_LEVEL="error"), dotenv="")
        cls.exporter.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.exporter.stop()
        cls.sim.stop()

    def test_index_redirect(self):
        self.assertEqual(len(ANCHOR), 44)
        cases = [
            ("GET", "text/html; charset=utf-8", ANCHOR),
            ("HEAD", "text/html; charset=utf-8", b""),
            ("POST", None, b""),
        ]
        for method, content_type, body in cases:
            with self.subTest(method=method):
                status, headers, got = request(method, "/")
                self.assertEqual(status, 308)
                self.assertEqual(headers.get("location"), "/metrics")
                self.assertEqual(headers.get("content-type"), content_type)
                self.assertEqual(got, body)

    def test_metrics_route_ignores_query_and_method(self):
        for method, target in [("GET", "/metrics?x=1"), ("DELETE", "/metrics")]:
            with self.subTest(method=method, target=target):
                status, headers, body = request(method, target)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
                self.assertIn(b"# TYPE process_open_fds gauge", body)

    def test_not_found(self):
        for target in ["/metrics/", "/METRICS", "/other"]:
            with self.subTest(target=target):
                status, headers, body = request("GET", target)
                self.assertEqual(status, 404)
                self.assertEqual(body, b"404 page not found\n")
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_unclean_paths_redirect(self):
        cases = [
            ("//metrics?x=1", "/metrics?x=1"),
            ("/a/../metrics", "/metrics"),
            ("/./", "/"),
            ("/..", "/"),
            ("/%2Fmetrics", "/metrics"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                status, headers, body = request("GET", target)
                self.assertEqual(status, 301)
                self.assertEqual(headers["location"], location)
                self.assertEqual(body, b"")

    def test_options_star_answered_by_the_server(self):
        status, headers, body = request("OPTIONS", "*")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-length"), "0")
        self.assertEqual(body, b"")

    def test_oversized_head_gets_431_and_close(self):
        head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1024 * 1024 + 10) + b"\r\n\r\n"
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
            try:
                s.sendall(head)
            except OSError:
                pass  # the server may close before reading everything
            data = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 431"), data[:100])

    def test_keep_alive_serves_two_requests_on_one_connection(self):
        raw = raw_exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n"
                           b"Connection: close\r\n\r\n")
        self.assertEqual(raw.count(b"HTTP/1.1 308"), 2)
        status, _, _ = parse_response(raw)
        self.assertEqual(status, 308)


if __name__ == "__main__":
    unittest.main()
