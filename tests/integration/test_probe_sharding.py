"""Horizontal scale of the /probe endpoint: two Prometheus servers share four simulated
Panoramas by `hashmod` relabelling, each scraping through its own exporter replica. Every
Panorama is scraped by exactly one Prometheus, and the union of both holds every device of
every Panorama."""

import hashlib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, SPARE_PORTS, Exporter, Simulator, wait_for  # noqa: E402
from prometheus import Prometheus  # noqa: E402
from test_probe import PASSWORD, sim_devices, write_targets  # noqa: E402

NAMES = ("emea", "apac", "amer", "lab")
REPLICA_PORTS = (PORT, SPARE_PORTS[0])
SHARDS = 2


def shard_of(name):
    """Prometheus's hashmod of one source label: the MD5 sum's last eight bytes, big-endian."""
    return int.from_bytes(hashlib.md5(name.encode()).digest()[8:], "big") % SHARDS


def shard_settings(shard, replica_port):
    return {
        "metrics_path": "/probe",
        "static_configs": [{"targets": list(NAMES)}],
        "relabel_configs": [
            {"source_labels": ["__address__"], "target_label": "__param_target"},
            {"source_labels": ["__param_target"], "target_label": "instance"},
            {"source_labels": ["__param_target"], "modulus": SHARDS,
             "target_label": "__tmp_shard", "action": "hashmod"},
            {"source_labels": ["__tmp_shard"], "regex": str(shard), "action": "keep"},
            {"target_label": "__address__", "replacement": "127.0.0.1:%d" % replica_port},
        ],
    }


class HashmodSharding(unittest.TestCase):
    def setUp(self):
        # Both shards must hold a Panorama, or the test would show nothing of the sharing.
        self.assertEqual({shard_of(name) for name in NAMES}, set(range(SHARDS)))
        self.dir = tempfile.mkdtemp(prefix="pde-shards-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sims = {}
        for seed, name in enumerate(NAMES, start=1):
            sim = Simulator(devices=2 + seed, extra_args=("--seed", str(seed)), password=PASSWORD)
            self.addCleanup(sim.stop)
            self.sims[name] = sim
        targets = write_targets(self.dir, [(name, sim, PASSWORD) for name, sim in self.sims.items()])
        self.replicas = []
        for port in REPLICA_PORTS:
            replica = Exporter(env={"TARGETS_FILE": targets,
                                    "LISTEN_ADDRESS": "127.0.0.1:%d" % port})
            self.addCleanup(replica.stop)
            replica.wait_listening(port=port)
            self.replicas.append(replica)

    def test_each_panorama_is_scraped_by_one_prometheus_and_all_devices_are_kept(self):
        servers = []
        for shard, port in enumerate(REPLICA_PORTS):
            prom = Prometheus(scrape_interval="1s", scrape_timeout="1s",
                              scrape_settings=shard_settings(shard, port))
            self.addCleanup(prom.stop)
            servers.append(prom.wait_ready())

        def scraped(prom):
            return {s["metric"]["instance"] for s in prom.query('up{job="panos"} == 1')}

        expected = [{name for name in NAMES if shard_of(name) == shard} for shard in range(SHARDS)]
        self.assertTrue(wait_for(lambda: [scraped(p) for p in servers] == expected, 60, 0.5),
                        [scraped(p) for p in servers])

        def devices(prom):
            return {(s["metric"]["instance"], s["metric"]["serial"], s["metric"]["hostname"])
                    for s in prom.query("panos_device_online")}

        everything = {(name, serial, hostname) for name, sim in self.sims.items()
                      for serial, hostname, _ in sim_devices(sim)}
        self.assertTrue(wait_for(lambda: devices(servers[0]) | devices(servers[1]) == everything,
                                 60, 0.5))
        held = [devices(p) for p in servers]
        self.assertEqual(held[0] | held[1], everything)
        # No Panorama in both: each device series lives on one Prometheus only.
        self.assertEqual(held[0] & held[1], set())


if __name__ == "__main__":
    unittest.main()
