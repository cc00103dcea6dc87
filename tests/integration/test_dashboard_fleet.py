"""The Grafana dashboard against an hour of a 5,000-device fleet in a real Prometheus.

The simulated Panorama runs its fleet's clock 60 times faster, so that one scrape of the
exporter a second is one scrape a minute of the fleet. The hour of scrapes is written as
OpenMetrics with a minute between scrapes, loaded with `promtool tsdb create-blocks-from
openmetrics`, and a Prometheus started on those blocks answers every panel's query over the
hour, as Grafana would ask it. "Top 10" panels must draw the ten devices highest over the
whole hour and no other; problem tables must list the devices with the problem and no other;
every other panel stays a handful of series."""

import array
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import SOURCE_DIR, Exporter, Simulator, request  # noqa: E402
from prometheus import Prometheus  # noqa: E402

DEVICES = 5000
SCRAPES = 61  # an hour at one scrape a minute, both ends included
SCRAPE_INTERVAL = 60
JOB = "panos"
INSTANCE = "exporter:9393"
DASHBOARD = os.path.join(SOURCE_DIR, "deploy", "grafana", "panos-fleet.json")
VARIABLES = {"job": JOB, "panorama_server": ".*", "hostname": ".*", "__range": "1h",
             "__rate_interval": "4m", "__interval": "1m"}
TOP = 10
# A panel that is neither a top 10 nor a problem list draws aggregates: a few series at most.
AGGREGATE_LIMIT = 50
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$')


def substitute(expr):
    return re.sub(r"\$\{?(\w+)\}?", lambda m: VARIABLES[m.group(1)], expr)


def panels(dashboard):
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", ())


def labels_of(text):
    return dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', text or ""))


class Hour:
    """The samples of every scrape: series (name and label text) -> values, one per scrape."""

    def __init__(self):
        self.series = {}
        self.durations = []

    def add(self, index, body, seconds):
        self.durations.append(seconds)
        for line in body.splitlines():
            if not line or line[0] == "#":
                continue
            match = SAMPLE.match(line)
            assert match, line
            key = (match.group(1), match.group(2) or "")
            values = self.series.get(key)
            if values is None:
                values = self.series[key] = array.array("d", [float("nan")] * SCRAPES)
            values[index] = float(match.group(3))

    def device_values(self, family):
        """serial -> values of one device family."""
        return {labels_of(text)["serial"]: values for (name, text), values in self.series.items()
                if name == family}

    def write_openmetrics(self, path, first):
        """Every series with its samples a minute apart from `first`, grouped by metric name
        as OpenMetrics asks; the scrape's own `up` and `scrape_duration_seconds` besides."""
        target = 'job="%s",instance="%s",exporter="panos"' % (JOB, INSTANCE)
        own = {("up", ""): array.array("d", [1.0] * SCRAPES),
               ("scrape_duration_seconds", ""): array.array("d", self.durations)}
        by_name = {}
        for key in list(own) + sorted(self.series):
            by_name.setdefault(key[0], []).append(key)
        with open(path, "w") as out:
            for name, keys in by_name.items():
                lines = []
                for key in keys:
                    values = own.get(key) or self.series[key]
                    inner = key[1][1:-1]
                    head = "%s{%s%s}" % (name, target, "," + inner if inner else "")
                    lines.extend("%s %r %d\n" % (head, value, first + i * SCRAPE_INTERVAL)
                                 for i, value in enumerate(values) if value == value)
                out.writelines(lines)
            out.write("# EOF\n")


class DashboardOverAnHourOfAFleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-fleet-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        sim = Simulator(devices=DEVICES, extra_args=("--clock-speed", str(SCRAPE_INTERVAL)))
        cls.addClassCleanup(sim.stop)
        exporter = Exporter(env=sim.env(LOG_LEVEL="error", OPTIONAL_METRICS="content_versions"),
                            dotenv="")
        cls.addClassCleanup(exporter.stop)
        exporter.wait_listening()
        cls.hour = Hour()
        start = time.monotonic()
        for index in range(SCRAPES):
            # One real second is a minute of the fleet: scrape on each second.
            time.sleep(max(0.0, start + index - time.monotonic()))
            began = time.monotonic()
            status, _, body = request("GET", "/metrics")
            assert status == 200, status
            cls.hour.add(index, body.decode(), time.monotonic() - began)
        exporter.stop()
        sim.stop()

        # The hour ends a minute ago, so that Prometheus's own head starts after it.
        cls.first = int(time.time()) - SCRAPE_INTERVAL * SCRAPES
        cls.last = cls.first + SCRAPE_INTERVAL * (SCRAPES - 1)
        samples = os.path.join(cls.dir, "hour.om")
        cls.hour.write_openmetrics(samples, cls.first)
        data = os.path.join(cls.dir, "data")
        result = subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics",
                                 samples, data], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=600)
        assert result.returncode == 0, result.stdout[-4000:]
        os.remove(samples)
        cls.prometheus = Prometheus(config_text="global:\n  scrape_interval: 1m\n",
                                    data_dir=data)
        cls.addClassCleanup(cls.prometheus.stop)
        cls.prometheus.wait_ready()
        with open(DASHBOARD) as f:
            cls.dashboard = json.load(f)
        cls.counts = {}

    @classmethod
    def tearDownClass(cls):
        # The figures of the report: series per panel over the hour.
        for title, count in sorted(cls.counts.items()):
            print("%-40s %6d series" % (title, count))

    def series(self, panel):
        """The distinct series that all queries of a panel return over the hour, as Grafana
        asks them: range queries for graphs, an instant query at the end for tables and
        stats."""
        found = {}
        for target in panel["targets"]:
            expr = substitute(target["expr"])
            if target.get("instant"):
                result = self.prometheus.api("/api/v1/query", query=expr, time=self.last)
            else:
                result = self.prometheus.api("/api/v1/query_range", query=expr,
                                             start=self.first, end=self.last,
                                             step=SCRAPE_INTERVAL)
            for series in result["result"]:
                found[(target["refId"], json.dumps(series["metric"], sort_keys=True))] = series
        self.counts["%s (panel %d)" % (panel["title"], panel["id"])] = len(found)
        return list(found.values())

    def test_the_hour_is_in_prometheus(self):
        stored = self.prometheus.api("/api/v1/query", query='count(panos_device_online)',
                                     time=self.last)["result"]
        self.assertEqual(stored[0]["value"][1], str(DEVICES))
        scrapes = self.prometheus.api("/api/v1/query", time=self.last,
                                      query='count_over_time(up{job="%s"}[1h])' % JOB)["result"]
        self.assertEqual(scrapes[0]["value"][1], str(SCRAPES))

    def test_top_panels_draw_the_ten_highest_over_the_whole_hour(self):
        tops = [p for p in panels(self.dashboard) if p["type"] == "timeseries"
                and "(top %d)" % TOP in p["title"]]
        self.assertGreaterEqual(len(tops), 7)
        for panel in tops:
            with self.subTest(panel=panel["title"]):
                (target,) = panel["targets"]
                family = re.match(r"(panos_device_\w+)\{", target["expr"]).group(1)
                drawn = {s["metric"]["serial"] for s in self.series(panel)}
                self.assertEqual(len(drawn), TOP)
                # The ten highest over the hour, from the scrapes themselves; devices tied
                # with the tenth may stand in for each other.
                highest = {serial: max(v for v in values if v == v)
                           for serial, values in self.hour.device_values(family).items()}
                tenth = sorted(highest.values(), reverse=True)[TOP - 1]
                self.assertTrue(all(highest[serial] >= tenth for serial in drawn),
                                sorted((highest[s], s) for s in drawn))
                # The fleet's figures move: a top 10 taken at each step would draw more.
                stepwise = self.prometheus.api(
                    "/api/v1/query_range", query="topk(%d, %s)" % (
                        TOP, substitute(target["expr"]).split(" and on ")[0]),
                    start=self.first, end=self.last, step=SCRAPE_INTERVAL)["result"]
                self.counts["%s (panel %d), topk at each step" % (panel["title"], panel["id"])] = \
                    len(stepwise)
                self.assertGreater(len(stepwise), TOP)

    def test_problem_tables_list_the_devices_with_the_problem_and_no_other(self):
        last = SCRAPES - 1

        def at_end(family):
            return {serial: values[last] for serial, values in
                    self.hour.device_values(family).items()}

        online = at_end("panos_device_online")
        short = {}
        for part in ("fans", "power"):
            up, total = at_end("panos_device_%s_up" % part), at_end("panos_device_%s_total" % part)
            short[part] = {serial for serial in total if up[serial] < total[serial]}
        expected = {"Offline devices": {s for s, value in online.items() if value == 0},
                    "Fans not up": short["fans"], "Power supplies not up": short["power"]}
        # The fleet has devices with each problem but power, which it never fails.
        self.assertTrue(expected["Offline devices"] and expected["Fans not up"])
        by_title = {p["title"]: p for p in panels(self.dashboard)}
        for title, devices in expected.items():
            with self.subTest(panel=title):
                listed = {s["metric"]["serial"] for s in self.series(by_title[title])}
                self.assertEqual(listed, devices)
        # Tables of the ten worst list only devices that have the problem at all.
        for title in ("Ports not up (top 10)", "Threat and antivirus releases behind (top 10)"):
            with self.subTest(panel=title):
                rows = self.series(by_title[title])
                self.assertTrue(rows)
                self.assertLessEqual(len(rows), TOP)
                self.assertTrue(all(float(r["value"][1]) > 0 for r in rows), rows)

    def content_at_end(self):
        """(panorama_server, content) -> {serial: release number} at the end of the hour."""
        found = {}
        for (name, text), values in self.hour.series.items():
            if name == "panos_device_content_version":
                labels = labels_of(text)
                found.setdefault((labels["panorama_server"], labels["content"]), {})[
                    labels["serial"]] = values[SCRAPES - 1]
        return found

    def test_content_tables_count_what_the_alert_watches_and_show_the_rest(self):
        content = self.content_at_end()
        by_title = {p["title"]: p for p in panels(self.dashboard)}
        # The releases behind: threat and antivirus only, as the content alert reckons them.
        rows = self.series(by_title["Threat and antivirus releases behind (top 10)"])
        self.assertTrue(rows)
        for row in rows:
            labels = row["metric"]
            self.assertIn(labels["content"], ("threat", "antivirus"))
            fleet = content[(labels["panorama_server"], labels["content"])]
            self.assertEqual(float(row["value"][1]),
                             max(fleet.values()) - fleet[labels["serial"]])
        # The other contents: one row per Panorama and content, newest, oldest, and the
        # devices on an older version than the newest.
        table = {}
        for target in by_title["Other content versions"]["targets"]:
            result = self.prometheus.api("/api/v1/query", query=substitute(target["expr"]),
                                         time=self.last)["result"]
            for row in result:
                key = (row["metric"]["panorama_server"], row["metric"]["content"])
                table.setdefault(key, {})[target["refId"]] = float(row["value"][1])
        want = {}
        for key, fleet in content.items():
            if key[1] in ("app", "wildfire", "url_filtering"):
                newest, oldest = max(fleet.values()), min(fleet.values())
                behind = sum(1 for value in fleet.values() if value < newest)
                want[key] = {"A": newest, "B": oldest, **({"C": behind} if behind else {})}
        self.assertEqual({key[1] for key in want}, {"app", "wildfire", "url_filtering"})
        self.assertEqual(table, want)

    def test_other_panels_draw_a_handful_of_series(self):
        named = {"Offline devices", "Fans not up", "Power supplies not up"}
        for panel in panels(self.dashboard):
            if panel["type"] == "row" or panel["title"] in named or "(top" in panel["title"]:
                continue
            with self.subTest(panel=panel["title"]):
                count = len(self.series(panel))
                self.assertGreaterEqual(count, 1)
                self.assertLessEqual(count, AGGREGATE_LIMIT)


if __name__ == "__main__":
    unittest.main()
