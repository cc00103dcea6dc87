"""Walls between Panoramas: a target whose answer expands without end fails its own query at the
answer bound, within the request bound, while another target's probes go on as fast as alone;
and a reload that replaces a target in the middle of a slow transfer returns at once."""

import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import exposition  # noqa: E402
from harness import Exporter, Simulator, request, wait_for  # noqa: E402

PASSWORD = "w4lls-s3cret"
BOMB_BYTES = 1 << 30  # what the bomb expands to, far beyond the bound of one answer
HEALTHY_DEVICES = 2000


def write_targets(directory, entries):
    """The targets file of (name, simulator) entries; the password comes from the environment."""
    lines = ["targets:"]
    for name, sim in entries:
        lines += ["  - name: %s" % name, "    host: %s" % sim.host, "    username: admin",
                  "    password_env: PANORAMA_PASSWORD", "    ca_file: %s" % sim.ca]
    path = os.path.join(directory, "targets.yml")
    with open(path + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    return path


def probe(name):
    started = time.monotonic()
    status, _, body = request("GET", "/probe?target=" + name)
    return status, body, time.monotonic() - started


def samples(body, family):
    _, families = exposition.parse(body.decode())
    return [(dict(pairs), float(value))
            for pairs, value, _ in families.get(family, {"samples": []})["samples"]]


def query_success(body):
    return {labels["query"]: value
            for labels, value in samples(body, "panos_exporter_query_success")}


def median_probe(name, times=5):
    seconds = []
    for _ in range(times):
        status, body, took = probe(name)
        assert status == 200, body
        seconds.append(took)
    return statistics.median(seconds)


class Walls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-walls-")
        cls.healthy = Simulator(devices=HEALTHY_DEVICES, extra_args=("--static",),
                                password=PASSWORD)
        cls.hostile = Simulator(devices=3, extra_args=("--seed", "2"), password=PASSWORD)
        cls.slow = Simulator(devices=3, extra_args=("--seed", "3"), password=PASSWORD)

    @classmethod
    def tearDownClass(cls):
        for sim in (cls.healthy, cls.hostile, cls.slow):
            sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        for sim in (self.healthy, self.hostile, self.slow):
            sim.set_faults()

    def start(self, entries):
        exporter = Exporter(env={"TARGETS_FILE": write_targets(self.dir, entries),
                                 "PANORAMA_PASSWORD": PASSWORD, "LOG_LEVEL": "info"})
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        return exporter

    def test_a_gzip_bomb_fails_at_the_bound_and_leaves_another_target_alone(self):
        exporter = self.start([("healthy", self.healthy), ("bomb", self.hostile)])
        probe("healthy")  # its key and connections
        alone = median_probe("healthy")
        self.hostile.set_faults(only="inventory", gzip_bomb=BOMB_BYTES)
        bombed = []
        attack = threading.Thread(target=lambda: bombed.append(probe("bomb")))
        attack.start()
        # Probes of the healthy target while the bomb's answer is being read.
        beside = []
        while attack.is_alive() and len(beside) < 20:
            status, body, took = probe("healthy")
            self.assertEqual(status, 200, body)
            self.assertEqual(query_success(body), {"inventory": 1, "health": 1})
            beside.append(took)
        attack.join(130)
        self.assertGreater(len(beside), 0)

        status, body, took = bombed[0]
        self.assertEqual(status, 200, body)
        self.assertEqual(query_success(body)["inventory"], 0)
        self.assertEqual(samples(body, "panos_device_online"), [])
        self.assertLess(took, 120)
        records = [line for line in exporter.log_lines()
                   if "inventory query failed" in line and "Target bomb" in line]
        self.assertEqual(len(records), 1, exporter.log_lines())
        self.assertIn("answer larger than 256 MiB decoded", records[0])
        self.assertIn(self.hostile.host, records[0])
        # The healthy target's probes beside the bomb: far from the seconds that decoding it on
        # the one engine thread would add (the benchmark holds the exact ratio).
        self.assertLess(statistics.median(beside), 2 * alone + 0.5, (alone, beside))

    def test_a_reload_that_replaces_a_target_in_a_slow_transfer_returns_at_once(self):
        self.slow.set_faults(trickle=300)  # a few KiB: many seconds
        self.hostile.set_faults(only="inventory", gzip_bomb=BOMB_BYTES)
        exporter = self.start([("slow", self.slow), ("bomb", self.hostile),
                               ("healthy", self.healthy)])
        self.assertEqual(request("GET", "/metrics")[0], 200)
        probes = [threading.Thread(target=probe, args=(name,)) for name in ("slow", "bomb")]
        for thread in probes:
            thread.start()
        # Both transfers are under way.
        self.assertTrue(wait_for(lambda: len(self.slow.requests()) >= 2 and
                                 len(self.hostile.requests()) >= 2, timeout=20))
        time.sleep(0.5)
        write_targets(self.dir, [("slow", self.healthy), ("bomb", self.hostile),
                                 ("healthy", self.healthy)])
        started = time.monotonic()
        status, _, body = request("POST", "/-/reload")
        seconds = time.monotonic() - started
        self.assertEqual(status, 200, body)
        self.assertLess(seconds, 1.0)
        started = time.monotonic()
        self.assertEqual(request("GET", "/metrics")[0], 200)
        self.assertLess(time.monotonic() - started, 1.0)
        status, body, _ = probe("slow")
        self.assertEqual(status, 200, body)
        self.assertEqual(len(samples(body, "panos_device_online")), HEALTHY_DEVICES)
        for thread in probes:
            thread.join(130)


if __name__ == "__main__":
    unittest.main()
