"""The service under client load: many idle keep-alive connections held open while scrapes
run at a steady concurrency, a client that trickles its request head, and clients that leave
in the middle of their scrapes. Afterwards the descriptors are back to their warm-up count and
resident memory has not grown much. A series of hostile answers from Panorama (deep nesting,
tens of megabytes of random bytes, an entity bomb, invalid UTF-8) leaves resident memory
within 20 MiB of where it started.

Memory handed out by the allocator must come back to its warm-up level; resident memory may
stay higher, since the allocator keeps freed memory for reuse, but must not keep growing from
round to round. The sizes come from the environment, so that a soak run can use larger ones:
  SOAK_ROUNDS             rounds of the run (1)
  SOAK_IDLE_CONNECTIONS   idle keep-alive connections held open in each round (2000)
  SOAK_SCRAPES            scrapes in each round (1000)
  SOAK_CONCURRENCY        clients scraping at once (16)
  SOAK_DEVICES            devices of the simulated Panorama (20)
  SOAK_LEAVERS            clients that leave in the middle of a scrape, each round (50)
  SOAK_RSS_GROWTH_MB      resident memory the run may add (64)
  SOAK_ROUND_RSS_GROWTH_MB  resident memory the rounds after the first may add (16)
"""

import http.client
import os
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, Exporter, Simulator, wait_for  # noqa: E402
from probes import (PlainControl, device_line_count, device_lines_per_scrape,  # noqa: E402
                    fd_count, raise_fd_limit, rss_mb, single_value, timed_scrape,
                    wait_until_idle)


def setting(name, default):
    return int(os.environ.get(name, default))


ROUNDS = setting("SOAK_ROUNDS", 1)
IDLE_CONNECTIONS = setting("SOAK_IDLE_CONNECTIONS", 2000)
SCRAPES = setting("SOAK_SCRAPES", 1000)
CONCURRENCY = setting("SOAK_CONCURRENCY", 16)
DEVICES = setting("SOAK_DEVICES", 20)
LEAVERS = setting("SOAK_LEAVERS", 50)
RSS_GROWTH_MB = setting("SOAK_RSS_GROWTH_MB", 64)
ROUND_RSS_GROWTH_MB = setting("SOAK_ROUND_RSS_GROWTH_MB", 16)
# Memory handed out by the allocator that the run may add; a leak would show here first.
IN_USE_GROWTH_MB = 8
# Descriptors that may differ after the run: pooled Panorama connections come and go.
FD_SLACK = 5
WARM_UP_SCRAPES = 50
# Answers of a hostile or broken Panorama, each given to a few scrapes; afterwards resident
# memory must be back within HOSTILE_RSS_GROWTH_MB of where the series started.
HOSTILE_SERIES = (("200,000 nested elements", {"nest": 200000}),
                  ("a 60 MB answer of random bytes", {"random_bytes": 60_000_000}),
                  ("an entity-expansion bomb", {"billion_laughs": True}),
                  ("invalid UTF-8", {"invalid_utf8": True}))
HOSTILE_SCRAPES = 3
HOSTILE_RSS_GROWTH_MB = 20
# The server's bound on a request head.
HEAD_BOUND_S = 60
HEAD_BOUND_GRACE_S = 5


def scrape_many(count, concurrency, lines_per_scrape):
    """`count` scrapes spread over `concurrency` keep-alive clients, each expected to hold
    `lines_per_scrape` device lines: (failures, seconds)."""
    remaining = [count]
    failures = []
    lock = threading.Lock()

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        try:
            while True:
                with lock:
                    if remaining[0] == 0:
                        return
                    remaining[0] -= 1
                try:
                    conn.request("GET", "/metrics", headers={"Accept-Encoding": "identity"})
                    resp = conn.getresponse()
                    body = resp.read().decode()
                    lines = device_line_count(body)
                    if resp.status != 200 or lines != lines_per_scrape:
                        with lock:
                            failures.append((resp.status, lines))
                except (OSError, http.client.HTTPException) as e:
                    with lock:
                        failures.append(repr(e))
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        finally:
            conn.close()

    started = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures, time.monotonic() - started


def read_answer(sock):
    """Reads one answer with a Content-Length body; returns its status line."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("connection closed before an answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(4096)
    return head.split(b"\r\n")[0].decode()


def open_idle_connections(count):
    """Connections that each had one request answered and then stay idle."""
    conns = []
    for _ in range(count):
        conns.append(socket.create_connection(("127.0.0.1", PORT), timeout=30))
    for sock in conns:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    for sock in conns:
        status_line = read_answer(sock)
        assert " 308 " in status_line, status_line
    return conns


def readable(sock, timeout):
    """Whether the socket has data or an end of stream within `timeout` seconds (poll, since
    these descriptors may lie beyond what select() takes)."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(timeout * 1000))


class HeadTrickler(threading.Thread):
    """A client that sends its request head one byte a second and notes when the server
    closes the connection."""

    def __init__(self):
        super().__init__(daemon=True)
        self.started_at = time.monotonic()
        self.closed_after = None
        self.stop = threading.Event()

    def run(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
            self.started_at = time.monotonic()
            head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 1000
            for byte in head:
                try:
                    sock.sendall(bytes([byte]))
                except OSError:  # reset by the server
                    self.closed_after = time.monotonic() - self.started_at
                    break
                if readable(sock, 1.0):
                    self.closed_after = time.monotonic() - self.started_at
                    break
                if self.stop.is_set():
                    break


class ServiceUnderLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The test holds every idle connection, and the exporter inherits this limit.
        raise_fd_limit(IDLE_CONNECTIONS + CONCURRENCY + LEAVERS + 1000)
        cls.sim = Simulator(devices=DEVICES, extra_args=["--static"])
        cls.control = PlainControl(cls.sim.port)
        # The idle connections are held on purpose: the bound on open connections must not
        # close them to make room for the scrapes.
        bound = IDLE_CONNECTIONS + CONCURRENCY + LEAVERS + 100
        cls.exporter = Exporter(env=cls.sim.env(LOG_LEVEL="info", MAX_CONNECTIONS=str(bound)),
                                dotenv="")
        cls.exporter.wait_listening()
        cls.pid = cls.exporter.proc.pid
        cls.lines_per_scrape = device_lines_per_scrape(cls.control.devices()["devices"])

    @classmethod
    def tearDownClass(cls):
        cls.exporter.stop()
        cls.sim.stop()

    def figures(self, when):
        """(resident MiB, allocator MiB in use, descriptors), also printed."""
        status, _, text, _, _ = timed_scrape()
        self.assertEqual(status, 200)
        in_use = single_value(text, "cxx_malloc_in_use_bytes") / 2**20
        rss, fds = rss_mb(self.pid), fd_count(self.pid)
        sys.stderr.write("  %-40s resident %6.1f MiB, in use %6.1f MiB, %5d descriptors\n"
                         % (when, rss, in_use, fds))
        return rss, in_use, fds

    def test_hostile_answers_give_memory_back(self):
        failures, _ = scrape_many(WARM_UP_SCRAPES, CONCURRENCY, self.lines_per_scrape)
        self.assertEqual(failures, [])
        start_rss, _, _ = self.figures("before the hostile answers")
        # Memory must come back after each answer, not only once ordinary scrapes follow.
        after = {}
        try:
            for name, faults in HOSTILE_SERIES:
                self.control.set_faults(**faults)
                for _ in range(HOSTILE_SCRAPES):
                    status, _, _, _, _ = timed_scrape()
                    self.assertEqual(status, 200, name)  # the failed queries only cost devices
                after[name] = self.figures("after %s" % name)[0]
        finally:
            self.control.set_faults()
        failures, _ = scrape_many(WARM_UP_SCRAPES, CONCURRENCY, self.lines_per_scrape)
        self.assertEqual(failures, [])
        after["the series and ordinary scrapes"] = self.figures("after the hostile series")[0]
        worst = max(after, key=after.get)
        sys.stderr.write("  hostile series: resident memory at most %+.1f MiB (after %s; "
                         "bound %d MiB)\n" % (after[worst] - start_rss, worst,
                                              HOSTILE_RSS_GROWTH_MB))
        self.assertLess(after[worst], start_rss + HOSTILE_RSS_GROWTH_MB, worst)

    def test_load_run(self):
        failures, _ = scrape_many(WARM_UP_SCRAPES, CONCURRENCY, self.lines_per_scrape)
        self.assertEqual(failures, [])
        warm_rss, warm_in_use, warm_fds = self.figures("after the warm-up")
        run_started = time.monotonic()

        trickler = HeadTrickler()
        trickler.start()
        after_rounds = []
        for round_number in range(1, ROUNDS + 1):
            self.run_round()
            settled = wait_for(lambda: fd_count(self.pid) <= warm_fds + FD_SLACK, 30, 0.2)
            after_rounds.append(self.figures("after round %d, idle connections closed"
                                             % round_number))
            self.assertTrue(settled, "descriptors %d after round %d, %d after the warm-up"
                            % (after_rounds[-1][2], round_number, warm_fds))
        self.check_head_trickler(trickler)
        sys.stderr.write("  run took %.1f s\n" % (time.monotonic() - run_started))

        end_rss, end_in_use, _ = after_rounds[-1]
        self.assertLess(end_in_use, warm_in_use + IN_USE_GROWTH_MB)
        self.assertLess(end_rss, warm_rss + RSS_GROWTH_MB)
        # The allocator keeps what the first round's peak took; later rounds reuse it.
        self.assertLess(end_rss, after_rounds[0][0] + ROUND_RSS_GROWTH_MB)

    def run_round(self):
        """Idle connections held open while the scrapes run, then clients that leave."""
        idle = open_idle_connections(IDLE_CONNECTIONS)
        try:
            status, _, text, _, _ = timed_scrape()
            self.assertEqual(status, 200)
            self.assertGreaterEqual(single_value(text, "cxx_http_connections_open"),
                                    IDLE_CONNECTIONS)
            self.figures("with %d idle connections" % IDLE_CONNECTIONS)

            failures, seconds = scrape_many(SCRAPES, CONCURRENCY, self.lines_per_scrape)
            sys.stderr.write("  %d scrapes at concurrency %d: %.1f s, %.0f scrapes/s\n"
                             % (SCRAPES, CONCURRENCY, seconds, SCRAPES / seconds))
            self.assertEqual(failures[:10], [])
            self.figures("after the scrapes")

            self.assertEqual([i for i, sock in enumerate(idle) if readable(sock, 0)], [])
            for sock in idle[::max(1, len(idle) // 20)]:  # a sample still gets answers
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(" 308 ", read_answer(sock))

            self.check_leavers_are_cancelled()
        finally:
            for sock in idle:
                sock.close()

    def check_leavers_are_cancelled(self):
        self.control.clear_requests()
        self.control.set_faults(delay=3600)
        leavers = [socket.create_connection(("127.0.0.1", PORT), timeout=10)
                   for _ in range(LEAVERS)]
        try:
            for sock in leavers:
                sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            # The leavers that are served at once share one gather: one query pair.
            self.assertTrue(wait_for(lambda: len(self.control.requests()) == 2, 60))
        finally:
            for sock in leavers:
                sock.close()
            self.control.set_faults()
        left = time.monotonic()
        self.assertEqual(wait_until_idle(upstream_idle=0, timeout=30), (1, 0))
        sys.stderr.write("  %d clients left mid-scrape: idle again after %.1f s\n"
                         % (LEAVERS, time.monotonic() - left))

    def check_head_trickler(self, trickler):
        """While the trickler sent its head, everyone else was served (the run above); the
        server cuts it off once the head bound has passed."""
        trickler.join(max(0, HEAD_BOUND_S + HEAD_BOUND_GRACE_S
                          - (time.monotonic() - trickler.started_at)))
        trickler.stop.set()
        trickler.join(5)
        self.assertIsNotNone(trickler.closed_after, "the head trickler was never cut off")
        sys.stderr.write("  head trickler cut off after %.1f s\n" % trickler.closed_after)
        self.assertGreater(trickler.closed_after, HEAD_BOUND_S - HEAD_BOUND_GRACE_S)
        self.assertLess(trickler.closed_after, HEAD_BOUND_S + HEAD_BOUND_GRACE_S)


if __name__ == "__main__":
    unittest.main()
