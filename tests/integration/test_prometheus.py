"""A real Prometheus server scraping the real exporter in front of the simulated Panorama:
series and labels as Prometheus stores them, the negotiated exposition format, one pair of
Panorama queries per scrape, the alerting rules on live series and the Grafana dashboard's
queries."""

import json
import os
import re
import ssl
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import SOURCE_DIR, Exporter, Simulator, wait_for  # noqa: E402
from prometheus import JOB, Prometheus, ScrapeRecorder, free_port  # noqa: E402

DEVICES = 25
LABELS = ("serial", "hostname", "model", "sw_version", "panorama_server")
FAMILIES = ("online", "cpu_percent", "mem_percent", "fans_up", "fans_total", "power_up",
            "power_total", "port_up", "port_total", "sessions", "cps", "throughput",
            "dataplane_cpu_percent", "logging_rate", "info")
ALERT_RULES = os.path.join(SOURCE_DIR, "deploy", "prometheus", "alerts.yml")
DASHBOARD = os.path.join(SOURCE_DIR, "deploy", "grafana", "panos-fleet.json")
TEXT_FORMAT = "text/plain; version=0.0.4; charset=utf-8"
PROTOBUF_FORMAT = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                   "encoding=delimited")

# What the dashboard's template variables and Grafana's own variables stand for in a query
# when "All" is chosen; "All" of the job variable is the list of jobs it found.
DASHBOARD_VARIABLES = {"panorama_server": ".*", "hostname": ".*",
                       "__rate_interval": "1m", "__interval": "15s", "__range": "1h"}
# The exporter shares Prometheus with other jobs: Prometheus itself and a target that is down.
OTHER_JOBS = (("prometheus", None), ("unrelated", "127.0.0.1:%d" % free_port()))


def fleet(sim):
    """The simulator's view of its devices (GET /_sim/devices)."""
    context = ssl.create_default_context(cafile=sim.ca)
    with urllib.request.urlopen("https://%s/_sim/devices" % sim.host, context=context,
                                timeout=30) as resp:
        return json.load(resp)["devices"]


def request_kind(record):
    query = record["query"]
    if query.get("type") == "keygen":
        return "keygen"
    cmd = query.get("cmd", "")
    if "<devices><all>" in cmd:
        return "inventory"
    if "<health>" in cmd:
        return "health"
    return "other"


def expected_alerts(devices):
    """(alert name, serial) of the device alerts that the fleet's figures should raise."""
    expected = set()
    for content, element in (("threat", "threat-version"), ("antivirus", "av-version")):
        releases = {d["serial"]: int(d["versions"][element].split("-")[0]) for d in devices
                    if d["versions"][element]}
        newest = max(releases.values())
        expected.update(("PanosDeviceContentBehind", serial)
                        for serial, release in releases.items() if newest - release >= 2)
    for d in devices:
        if not d["connected"]:
            expected.add(("PanosDeviceOffline", d["serial"]))
            if d["ha_state"]:
                expected.add(("PanosHaPeerOffline", d["serial"]))
            continue
        h = d["health"]
        if not h:
            continue
        checks = [("PanosDeviceFanDown", float(h["fan-up"]) < float(h["fan-total"])),
                  ("PanosDevicePowerSupplyDown",
                   float(h["power-up"]) < float(h["power-total"])),
                  ("PanosDeviceManagementCpuHigh", float(h["mp-cpu"]) > 90),
                  ("PanosDeviceManagementMemoryHigh", float(h["mp-mem"]) > 90)]
        expected.update((name, d["serial"]) for name, hit in checks if hit)
    return expected


def substitute(expr, variables):
    def value(match):
        name = match.group(1) or match.group(2)
        return variables[name]
    return re.sub(r"\$\{(\w+)(?::\w+)?\}|\$(\w+)", value, expr)


class ScrapedByPrometheus:
    """The tests of one set-up; the subclasses choose Prometheus's flags."""

    EXTRA_FLAGS = ()
    CONTENT_TYPE = None

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES)
        cls.addClassCleanup(cls.sim.stop)
        cls.exporter = Exporter(env=cls.sim.env(LOG_LEVEL="error",
                                                OPTIONAL_METRICS="content_versions"), dotenv="")
        cls.addClassCleanup(cls.exporter.stop)
        cls.exporter.wait_listening()
        # Prometheus scrapes through the recorder, which relays to the exporter.
        cls.recorder = ScrapeRecorder()
        cls.addClassCleanup(cls.recorder.stop)
        cls.prometheus = Prometheus(target=cls.recorder.address, rule_files=[ALERT_RULES],
                                    extra_flags=cls.EXTRA_FLAGS, extra_jobs=OTHER_JOBS)
        cls.addClassCleanup(cls.prometheus.stop)
        cls.prometheus.wait_ready()
        try:
            cls.prometheus.wait_scraped(scrapes=3)
        except AssertionError as e:
            raise AssertionError("%s\nexporter exit status: %s, log:\n%s" % (
                e, cls.exporter.proc.poll(), cls.exporter.stdout.text()[-4000:]))
        cls.devices = fleet(cls.sim)

    def healthy_target(self):
        targets = [t for t in self.prometheus.targets() if t["labels"]["job"] == JOB]
        return targets[0] if targets and targets[0]["health"] == "up" and \
            targets[0]["lastError"] == "" else None

    def test_target_is_up_without_scrape_errors(self):
        # Polled: a single scrape slowed down by a busy machine may time out on the way.
        wait_for(lambda: self.healthy_target() is not None, 60, 0.5)
        targets = [t for t in self.prometheus.targets() if t["labels"]["job"] == JOB]
        self.assertEqual(len(targets), 1)
        self.assertEqual(targets[0]["health"], "up", targets[0])
        self.assertEqual(targets[0]["lastError"], "")
        up = self.prometheus.query('up{job="%s"}' % JOB)
        self.assertEqual([sample["value"][1] for sample in up], ["1"])

    def test_one_series_per_device_with_its_labels(self):
        series = self.prometheus.query('panos_device_online{job="%s"}' % JOB)
        by_serial = {s["metric"]["serial"]: s for s in series}
        self.assertEqual(len(series), DEVICES)
        self.assertEqual(set(by_serial), {d["serial"] for d in self.devices})
        for device in self.devices:
            with self.subTest(serial=device["serial"]):
                sample = by_serial[device["serial"]]
                labels = {name: sample["metric"].get(name) for name in LABELS}
                self.assertEqual(labels, {"serial": device["serial"],
                                          "hostname": device["hostname"],
                                          "model": device["model"],
                                          "sw_version": device["sw_version"],
                                          "panorama_server": self.sim.host})
                self.assertEqual(sample["value"][1], "1" if device["connected"] else "0")

    def test_every_device_family_has_a_series_per_device(self):
        counts = self.prometheus.query(
            'count by (__name__) ({__name__=~"panos_device_.+", job="%s"})' % JOB)
        got = {s["metric"]["__name__"]: s["value"][1] for s in counts}
        want = {"panos_device_" + f: str(DEVICES) for f in FAMILIES}
        # Uptime where Panorama writes one, HA state for the members of a pair, five
        # content versions per device.
        want.update({
            "panos_device_uptime_seconds": str(sum(1 for d in self.devices if d["uptime"])),
            "panos_device_ha_state": str(sum(1 for d in self.devices if d["ha_state"])),
            "panos_device_content_version": str(5 * DEVICES)})
        self.assertEqual(got, want)

    def test_exposition_format_negotiated_with_prometheus(self):
        records = list(self.recorder.records)
        self.assertGreaterEqual(len(records), 3)
        for record in records:
            self.assertEqual(record["status"], 200, record)
            self.assertEqual(record["content_type"], self.CONTENT_TYPE, record)
            self.assertEqual(record["content_encoding"], "gzip", record)

    def test_each_scrape_makes_its_own_pair_of_panorama_queries(self):
        with self.recorder.held() as scrapes:
            kinds = [request_kind(r) for r in self.sim.requests()]
            stored = self.prometheus.query('count_over_time(up{job="%s"}[1h])' % JOB)
        self.assertGreaterEqual(len(scrapes), 3)
        self.assertEqual(kinds.count("keygen"), 1)
        self.assertEqual(kinds.count("other"), 0)
        self.assertEqual(kinds.count("inventory"), len(scrapes))
        self.assertEqual(kinds.count("health"), len(scrapes))
        # Every scrape that Prometheus has stored went to the exporter.
        self.assertLessEqual(float(stored[0]["value"][1]), len(scrapes))

    def test_alert_rules_evaluate_on_live_series(self):
        expected = expected_alerts(self.devices)
        # The simulated fleet has disconnected devices and a failed fan.
        self.assertLessEqual({"PanosDeviceOffline", "PanosDeviceFanDown"},
                             {name for name, _ in expected})

        # Dataplane CPU moves quickly in the simulator: its rule is checked on fixed answers
        # (test_device_details.py).
        def active():
            return {(a["labels"]["alertname"], a["labels"].get("serial"))
                    for a in self.prometheus.alerts()
                    if a["labels"]["alertname"] != "PanosDeviceDataplaneCpuHigh"}

        wait_for(lambda: active() == expected, 60, 0.5)
        self.assertEqual(active(), expected)
        # Pending, not firing: every rule waits minutes before it fires.
        self.assertEqual({a["state"] for a in self.prometheus.alerts()}, {"pending"})
        rules = [r for g in self.prometheus.rules() for r in g["rules"]]
        self.assertEqual(len(rules), 15)
        for rule in rules:
            with self.subTest(rule=rule["name"]):
                self.assertEqual(rule["health"], "ok", rule.get("lastError"))

    def test_query_success_gauges_follow_panorama(self):
        # Runs after the tests that need a healthy fleet (the tests run in name order) and
        # leaves it healthy again for those after it.
        def success():
            series = self.prometheus.query('panos_exporter_query_success{job="%s"}' % JOB)
            return {s["metric"]["query"]: s["value"][1] for s in series}

        healthy = {"inventory": "1", "health": "1"}
        wait_for(lambda: success() == healthy, 30, 0.5)
        self.assertEqual(success(), healthy)
        self.sim.set_faults(error_answer="Simulated outage")
        try:
            failing = {"inventory": "0", "health": "0"}
            wait_for(lambda: success() == failing, 30, 0.5)
            self.assertEqual(success(), failing)
            durations = self.prometheus.query(
                'panos_exporter_query_duration_seconds{job="%s"}' % JOB)
            self.assertEqual(sorted(s["metric"]["query"] for s in durations),
                             ["health", "inventory"])
        finally:
            self.sim.set_faults()
        wait_for(lambda: success() == healthy, 30, 0.5)
        self.assertEqual(success(), healthy)

    def dashboard(self):
        """The dashboard's panel queries as (title, expression), and the values of its
        variables when "All" is chosen everywhere."""
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        panels = [p for top in dashboard["panels"] for p in [top] + top.get("panels", [])]
        exprs = [(p["title"], t["expr"]) for p in panels for t in p.get("targets", ())]
        variables = dict(DASHBOARD_VARIABLES)
        (job,) = [v for v in dashboard["templating"]["list"] if v["name"] == "job"]
        # Without an allValue of its own, Grafana writes "All" as the values found.
        self.assertNotIn("allValue", job)
        match = re.fullmatch(r"label_values\((.+),\s*job\)", job["query"]["query"])
        jobs = self.prometheus.api("/api/v1/label/job/values", **{"match[]": match.group(1)})
        variables["job"] = "(%s)" % "|".join(jobs)
        return dashboard, exprs, variables

    def test_dashboard_queries_return_data(self):
        dashboard, exprs, variables = self.dashboard()
        self.assertGreaterEqual(len(exprs), 19)
        # rate() needs two samples inside its window.
        self.prometheus.wait_scraped(scrapes=4)
        for title, expr in exprs:
            with self.subTest(panel=title, expr=expr):
                result = self.prometheus.query(substitute(expr, variables))
                # A list of the devices with a problem is empty where no device has it (the
                # simulated power supplies never fail); the query must still evaluate.
                if not re.search(r"(> 0|== 0)\)?$", expr):
                    self.assertTrue(result)
        for variable in dashboard["templating"]["list"]:
            if variable["type"] != "query":
                continue
            with self.subTest(variable=variable["name"]):
                match = re.fullmatch(r"label_values\((.+),\s*(\w+)\)",
                                     variable["query"]["query"])
                selector, label = substitute(match.group(1), variables), match.group(2)
                values = self.prometheus.api("/api/v1/label/%s/values" % label,
                                             **{"match[]": selector})
                self.assertTrue(values)

    def test_dashboard_sees_only_the_exporter_jobs(self):
        _, exprs, variables = self.dashboard()
        self.assertEqual(variables["job"], "(%s)" % JOB)
        # Every selector of every query names the job variable.
        for title, expr in exprs:
            with self.subTest(panel=title):
                selectors = re.findall(r"[a-z_]+\{[^}]*\}", expr)
                self.assertTrue(selectors)
                for selector in selectors:
                    self.assertIn('job=~"$job"', selector)
        # With another job down and Prometheus scraping itself, the exporter still reads up
        # and the scrape counts are the exporter's own.
        wait_for(lambda: any(t["labels"]["job"] == "unrelated" and t["health"] == "down"
                             for t in self.prometheus.targets()), 60, 0.5)
        queries = dict(exprs)
        up = self.prometheus.query(substitute(queries["Exporter up"], variables))
        self.assertEqual([s["value"][1] for s in up], ["1"])
        at = time.time()  # both queries at one instant, so that they see the same samples
        scrapes = self.prometheus.api(
            "/api/v1/query", query=substitute(queries["Scrapes by status"], variables),
            time=at)["result"]
        own = self.prometheus.api(
            "/api/v1/query", time=at,
            query='sum by (code) (rate(promhttp_metric_handler_requests_total{job="%s"}[1m]))'
            % JOB)["result"]
        self.assertTrue(own)
        self.assertEqual(sorted((s["metric"]["code"], s["value"][1]) for s in scrapes),
                         sorted((s["metric"]["code"], s["value"][1]) for s in own))


class DefaultScrapeProtocol(ScrapedByPrometheus, unittest.TestCase):
    # Prometheus 2.42 asks for OpenMetrics first, which the exporter never offers.
    CONTENT_TYPE = TEXT_FORMAT


class NativeHistogramsScrapeProtocol(ScrapedByPrometheus, unittest.TestCase):
    # With native histograms Prometheus asks for delimited protobuf first.
    EXTRA_FLAGS = ("--enable-feature=native-histograms",)
    CONTENT_TYPE = PROTOBUF_FORMAT


class SlowPanoramaWithinScrapeTimeout(unittest.TestCase):
    """Health answers take 5 s and Prometheus waits 2 s: the exporter answers by the deadline
    that Prometheus sends, so the target stays up and the slow query shows as failed."""

    def test_target_up_and_health_query_failed(self):
        sim = Simulator(devices=DEVICES)
        self.addCleanup(sim.stop)
        sim.set_faults(only="health", delay=5)
        exporter = Exporter(env=sim.env(LOG_LEVEL="error"), dotenv="")
        self.addCleanup(exporter.stop)
        exporter.wait_listening()
        prometheus = Prometheus(scrape_interval="3s", scrape_timeout="2s")
        self.addCleanup(prometheus.stop)
        prometheus.wait_ready()

        def seen():
            up = prometheus.query('up{job="%s"}' % JOB)
            health = prometheus.query(
                'panos_exporter_query_success{job="%s",query="health"}' % JOB)
            inventory = prometheus.query(
                'panos_exporter_query_success{job="%s",query="inventory"}' % JOB)
            return ([s["value"][1] for s in up], [s["value"][1] for s in health],
                    [s["value"][1] for s in inventory])

        wait_for(lambda: seen() == (["1"], ["0"], ["1"]), 60, 0.5)
        self.assertEqual(seen(), (["1"], ["0"], ["1"]))
        targets = [t for t in prometheus.targets() if t["labels"]["job"] == JOB]
        self.assertEqual(targets[0]["lastError"], "")
        devices = prometheus.query('count(panos_device_online{job="%s"})' % JOB)
        self.assertEqual([s["value"][1] for s in devices], [str(DEVICES)])


if __name__ == "__main__":
    unittest.main()
