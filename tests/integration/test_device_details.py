"""What Panorama's answers say beyond the twelve original families, as a real Prometheus
stores it: dataplane CPU, logging rate, uptime, HA state, the info family and the optional
content versions, with the simulator's values; and no series churn while the content of the
fleet advances."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import SOURCE_DIR, Exporter, Simulator, request, wait_for  # noqa: E402
from prometheus import JOB, Prometheus  # noqa: E402
from test_prometheus import fleet  # noqa: E402

DEVICES = 30
NEW_FAMILIES = ("dataplane_cpu_percent", "logging_rate", "uptime_seconds", "ha_state", "info",
                "content_version")
CONTENT = {"app": "app-version", "threat": "threat-version", "antivirus": "av-version",
           "wildfire": "wildfire-version", "url_filtering": "url-filtering-version"}
ALERT_RULES = os.path.join(SOURCE_DIR, "deploy", "prometheus", "alerts.yml")
UPTIME = re.compile(r"(?:(\d+) days?, )?(\d{1,2}):(\d\d):(\d\d)")


def uptime_seconds(text):
    days, hours, minutes, seconds = UPTIME.fullmatch(text).groups()
    return ((int(days or 0) * 24 + int(hours)) * 60 + int(minutes)) * 60 + int(seconds)


def release(version):
    return float(re.match(r"\d+", version).group())


class Scraped:
    """A simulator, the exporter with the content versions on, and Prometheus scraping it."""

    SIM_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES, extra_args=cls.SIM_ARGS)
        cls.addClassCleanup(cls.sim.stop)
        cls.exporter = Exporter(env=cls.sim.env(LOG_LEVEL="error",
                                                OPTIONAL_METRICS="content_versions"), dotenv="")
        cls.addClassCleanup(cls.exporter.stop)
        cls.exporter.wait_listening()
        cls.prometheus = Prometheus(rule_files=[ALERT_RULES])
        cls.addClassCleanup(cls.prometheus.stop)
        cls.prometheus.wait_ready()

    def series(self, family):
        """serial -> list of (labels, value) of the family's series, as Prometheus has them."""
        by_serial = {}
        for s in self.prometheus.query('panos_device_%s{job="%s"}' % (family, JOB)):
            labels = dict(s["metric"])
            # The name and the labels of the scrape target, which Prometheus adds.
            for name in ("__name__", "job", "instance", "exporter"):
                labels.pop(name)
            by_serial.setdefault(labels["serial"], []).append((labels, float(s["value"][1])))
        return by_serial


class ValuesOfTheSimulator(Scraped, unittest.TestCase):
    # Fixed answers, so that what Prometheus stored is what the simulator reports now.
    SIM_ARGS = ("--static",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prometheus.wait_scraped(scrapes=2)
        cls.devices = fleet(cls.sim)

    def device_labels(self, d):
        return {"serial": d["serial"], "hostname": d["hostname"], "model": d["model"],
                "sw_version": d["sw_version"], "panorama_server": self.sim.host}

    def test_fleet_has_every_case(self):
        self.assertTrue(any(not d["connected"] for d in self.devices))
        self.assertTrue(any(d["connected"] and not d["in_health"] for d in self.devices))
        self.assertEqual({d["ha_state"] for d in self.devices}, {"", "active", "passive"})

    def test_health_figures_follow_the_health_rule(self):
        for family, figure in (("dataplane_cpu_percent", "dp-cpu"),
                               ("logging_rate", "logging-rate")):
            got = self.series(family)
            self.assertEqual(set(got), {d["serial"] for d in self.devices})
            for d in self.devices:
                with self.subTest(family=family, serial=d["serial"]):
                    want = float(d["health"][figure]) if d["connected"] and d["health"] else 0
                    self.assertEqual(got[d["serial"]], [(self.device_labels(d), want)])

    def test_uptime_where_panorama_writes_one(self):
        got = self.series("uptime_seconds")
        with_uptime = [d for d in self.devices if d["uptime"]]
        self.assertTrue(with_uptime)
        self.assertEqual(set(got), {d["serial"] for d in with_uptime})
        for d in with_uptime:
            with self.subTest(serial=d["serial"], uptime=d["uptime"]):
                self.assertEqual(got[d["serial"]],
                                 [(self.device_labels(d), uptime_seconds(d["uptime"]))])

    def test_ha_state_and_pair(self):
        got = self.series("ha_state")
        in_ha = [d for d in self.devices if d["ha_state"]]
        self.assertEqual(set(got), {d["serial"] for d in in_ha})
        for d in in_ha:
            with self.subTest(serial=d["serial"]):
                pair = "/".join(sorted((d["serial"], d["ha_peer"])))
                want = dict(self.device_labels(d), state=d["ha_state"], ha_pair=pair)
                self.assertEqual(got[d["serial"]], [(want, 1.0)])
        # Each pair has one active and one passive member.
        states = {}
        for series in got.values():
            states.setdefault(series[0][0]["ha_pair"], []).append(series[0][0]["state"])
        self.assertEqual({tuple(sorted(s)) for s in states.values()}, {("active", "passive")})

    def test_info_joins_on_serial_and_panorama_server(self):
        got = self.series("info")
        self.assertEqual(set(got), {d["serial"] for d in self.devices})
        for d in self.devices:
            with self.subTest(serial=d["serial"]):
                want = dict(self.device_labels(d), family=d["family"],
                            ip_address=d["ip_address"])
                if d["ha_peer"]:
                    want["ha_peer"] = d["ha_peer"]
                self.assertEqual(got[d["serial"]], [(want, 1.0)])
        joined = self.prometheus.query(
            'panos_device_online{job="%s"} * on(serial, panorama_server) '
            'group_left(family, ip_address) panos_device_info{job="%s"}' % (JOB, JOB))
        self.assertEqual(len(joined), DEVICES)
        self.assertTrue(all(s["metric"]["ip_address"] for s in joined))

    def test_content_versions_as_release_numbers(self):
        got = self.series("content_version")
        for d in self.devices:
            with self.subTest(serial=d["serial"]):
                want = [(dict(self.device_labels(d), content=content),
                         release(d["versions"][element]))
                        for content, element in CONTENT.items() if d["versions"][element]]
                have = got.get(d["serial"], [])
                self.assertEqual(sorted(have, key=lambda s: s[0]["content"]),
                                 sorted(want, key=lambda s: s[0]["content"]))


class NoSeriesChurn(Scraped, unittest.TestCase):
    # A new content release every second: the content versions change at every scrape.
    SIM_ARGS = ("--content-interval", "1")
    SCRAPES = 20

    def test_new_families_keep_their_series_while_content_advances(self):
        self.prometheus.wait_scraped(scrapes=self.SCRAPES, timeout=180)
        selector = '{__name__=~"panos_device_(%s)",job="%s"}' % ("|".join(NEW_FAMILIES), JOB)
        window = "[1h]"  # everything since Prometheus started
        now = self.prometheus.query("count(%s)" % selector)
        # Every series that had a sample in the window: more than now would be churn.
        seen = self.prometheus.query("count(last_over_time(%s%s))" % (selector, window))
        devices = fleet(self.sim)
        expected = sum(3 + bool(d["uptime"]) + bool(d["ha_state"]) +
                       sum(1 for text in d["versions"].values() if text) for d in devices)
        self.assertEqual(now[0]["value"][1], str(expected))
        self.assertEqual(seen[0]["value"][1], str(expected))
        # ... while the values did move: WildFire content went up on the updating devices.
        moved = self.prometheus.query(
            'changes(panos_device_content_version{content="wildfire",job="%s"}%s) > 0'
            % (JOB, window))
        self.assertGreater(len(moved), DEVICES // 2)


if __name__ == "__main__":
    unittest.main()
