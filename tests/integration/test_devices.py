"""Device metrics end to end: the real binary against the simulated Panorama."""

import json
import os
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from exposition import format_value, parse  # noqa: E402
from harness import PORT, Exporter, Simulator, request, wait_for  # noqa: E402
from probes import device_lines_per_scrape  # noqa: E402

FAMILIES = [  # (name, type, health figure)
    ("panos_device_cps", "counter", "cps"),
    ("panos_device_cpu_percent", "gauge", "mp-cpu"),
    ("panos_device_fans_total", "gauge", "fan-total"),
    ("panos_device_fans_up", "gauge", "fan-up"),
    ("panos_device_mem_percent", "gauge", "mp-mem"),
    ("panos_device_online", "gauge", None),
    ("panos_device_port_total", "gauge", "port-total"),
    ("panos_device_port_up", "gauge", "port-up"),
    ("panos_device_power_total", "gauge", "power-total"),
    ("panos_device_power_up", "gauge", "power-up"),
    ("panos_device_sessions", "counter", "sessions"),
    ("panos_device_throughput", "counter", "throughput"),
]
# The families beyond the twelve that a default configuration exports.
MORE_FAMILIES = ["panos_device_dataplane_cpu_percent", "panos_device_ha_state",
                 "panos_device_info", "panos_device_logging_rate", "panos_device_uptime_seconds"]
INVENTORY_CMD = "<show><devices><all></all></devices></show>"
HEALTH_CMD = "<show><monitoring><health><device><all></all></device></health></monitoring></show>"
PASSWORD = "s3cret&pass word"
KEY = "KEY+with/special=chars"


def scrape():
    status, _, body = request("GET", "/metrics")
    assert status == 200, status
    return body.decode()


def device_lines(text):
    return [line for line in text.splitlines() if "panos_device_" in line]


def expected_lines(dev, host):
    """The twelve sample lines of one device, from the simulator's own view of it."""
    labels = 'hostname="%s",model="%s",panorama_server="%s",serial="%s",sw_version="%s"' % (
        dev["hostname"], dev["model"], host, dev["serial"], dev["sw_version"])
    figures = dev["health"] if dev["connected"] and dev["in_health"] else None
    lines = []
    for name, _, figure in FAMILIES:
        if figure is None:
            value = 1.0 if dev["connected"] else 0.0
        else:
            value = float(figures[figure]) if figures else 0.0
        lines.append("%s{%s} %s" % (name, labels, format_value(value)))
    return lines


class DeviceMetrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=40, extra_args=["--static"], password=PASSWORD, key=KEY)
        cls.exporter = Exporter(env=cls.sim.env(PANORAMA_PASSWORD=PASSWORD), dotenv="")
        cls.exporter.wait_listening()
        cls.fleet = json.loads(cls.sim._call("GET", "/_sim/devices"))

    @classmethod
    def tearDownClass(cls):
        cls.exporter.stop()
        cls.sim.stop()

    def setUp(self):
        self.sim.set_faults()
        self.sim.clear_requests()

    def assertNoSecretLogged(self):
        for text in (self.exporter.stdout.text(), self.exporter.stderr.text()):
            self.assertNotIn(PASSWORD, text)
            self.assertNotIn(KEY, text)
            self.assertNotIn("s3cret", text)
            self.assertNotIn("KEY%2Bwith", text)

    def pick(self, predicate):
        return next(d for d in self.fleet["devices"] if predicate(d))

    def test_hand_picked_devices_line_by_line(self):
        lines = set(device_lines(scrape()))
        picks = {
            "connected with figures": self.pick(lambda d: d["connected"] and d["in_health"]),
            "not connected": self.pick(lambda d: not d["connected"]),
        }
        missing = [d for d in self.fleet["devices"] if d["connected"] and not d["in_health"]]
        if missing:
            picks["connected without figures"] = missing[0]
        for what, dev in picks.items():
            with self.subTest(what):
                for line in expected_lines(dev, self.sim.host):
                    self.assertIn(line, lines)

    def test_every_device_and_nothing_else(self):
        order, families = parse(scrape())
        device_families = [name for name in order if name.startswith("panos_device_")]
        self.assertEqual(device_families,
                         sorted([name for name, _, _ in FAMILIES] + MORE_FAMILIES))
        serials = sorted(d["serial"] for d in self.fleet["devices"])
        for name, kind, _ in FAMILIES:
            with self.subTest(family=name):
                family = families[name]
                self.assertEqual(family["type"], kind)
                got = sorted(dict(pairs)["serial"] for pairs, _, _ in family["samples"])
                self.assertEqual(got, serials)
                for pairs, _, _ in family["samples"]:
                    self.assertEqual([n for n, _ in pairs],
                                     ["hostname", "model", "panorama_server", "serial", "sw_version"])
                keys = [tuple(v for _, v in pairs) for pairs, _, _ in family["samples"]]
                self.assertEqual(keys, sorted(keys))

    def test_promtool_parses_the_output(self):
        result = subprocess.run(["promtool", "check", "metrics"], input=scrape().encode(),
                                capture_output=True, timeout=60)
        problems = (result.stdout + result.stderr).decode().splitlines()
        # promtool's naming lints may only concern the device family names, which are fixed.
        fixed = {name for name, _, _ in FAMILIES}
        for line in problems:
            self.assertIn(line.split(" ")[0], fixed, line)
        self.assertIn(result.returncode, (0, 3))  # 3: lint findings only, no parse error

    def test_each_scrape_asks_afresh(self):
        scrape()
        scrape()
        cmds = sorted(r["query"].get("cmd") for r in self.sim.requests())
        self.assertEqual(cmds, sorted([INVENTORY_CMD, INVENTORY_CMD, HEALTH_CMD, HEALTH_CMD]))
        for r in self.sim.requests():
            self.assertEqual(r["query"]["key"], KEY)
            self.assertEqual(r["query"]["type"], "op")

    def test_concurrent_scrapes_share_one_pair(self):
        self.sim.set_faults(delay=1)
        bodies = []
        threads = [threading.Thread(target=lambda: bodies.append(scrape())) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(len(bodies), 2)
        for body in bodies:
            # The sample lines, and a HELP and a TYPE line per family.
            self.assertEqual(len(device_lines(body)),
                             device_lines_per_scrape(self.fleet["devices"]) + 2 * 17)
        # The second scrape joined the gather of the first.
        self.assertEqual(len(self.sim.requests()), 2)

    def test_failed_health_answer_gives_zeros(self):
        self.sim.set_faults(html=True, only="health")
        order, families = parse(scrape())
        online = {dict(p)["serial"]: v for p, v, _ in families["panos_device_online"]["samples"]}
        self.assertEqual(len(online), len(self.fleet["devices"]))
        for name, _, figure in FAMILIES:
            if figure:
                self.assertEqual({v for _, v, _ in families[name]["samples"]}, {"0"}, name)
        self.assertIn("[ERRO]", self.exporter.stdout.text())
        self.assertNoSecretLogged()

    def test_harmless_word_in_deviating_fields(self):
        self.sim.set_faults(bad_number={"answer": "health", "entry": 0,
                                        "field": "deviating_fields/cps", "text": "n/a"})
        lines = set(device_lines(scrape()))
        dev = self.pick(lambda d: d["connected"] and d["in_health"])
        for line in expected_lines(dev, self.sim.host):
            self.assertIn(line, lines)

    def test_bad_slot_count_leaves_out_only_its_device(self):
        self.sim.set_faults(bad_number={"answer": "inventory", "entry": 4, "field": "slot-count",
                                        "text": "1.5"})
        _, families = parse(scrape())
        serials = sorted(dict(p)["serial"] for p, _, _ in families["panos_device_online"]["samples"])
        devices = self.fleet["devices"]
        self.assertEqual(serials, sorted(d["serial"] for d in devices[:4] + devices[5:]))

    def test_failed_inventory_gives_no_device_family(self):
        for faults in ({"html": True, "only": "inventory"}, {"drop_mid_body": True, "only": "inventory"},
                       {"status": 500, "only": "inventory", "body": "<response status='error'/>"}):
            with self.subTest(faults=faults):
                self.sim.set_faults(**faults)
                text = scrape()
                self.assertEqual(device_lines(text), [])
                self.assertIn("process_open_fds", text)
        self.assertNoSecretLogged()

    def test_client_that_leaves_cancels_its_scrape(self):
        self.sim.set_faults(delay=8)
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(wait_for(lambda: len(self.sim.requests()) == 2, 10))
        self.sim.set_faults()
        # The abandoned scrape no longer counts as in flight: only this one does.
        _, families = parse(scrape())
        in_flight = families["promhttp_metric_handler_requests_in_flight"]["samples"][0][1]
        self.assertEqual(in_flight, "1")
        # It says so as a warning, with how long it had run and the queries still open.
        cancelled = [line for line in self.exporter.stdout.text().splitlines()
                     if "Scrape cancelled" in line]
        self.assertEqual(len(cancelled), 1, cancelled)
        self.assertRegex(cancelled[0], r"^\[WARN\] .* Scrape cancelled after \d+(\.\d+)? s: "
                                       r"its client has gone; queries still open: "
                                       r"inventory, health\.$")

    def test_unreachable_answers_log_without_secrets(self):
        self.sim.set_faults(redirect_loop=True)
        self.assertEqual(device_lines(scrape()), [])
        self.assertNoSecretLogged()


if __name__ == "__main__":
    unittest.main()
