"""Deployment files: the systemd unit, the Prometheus rules and configuration, the Grafana
dashboard's structure and the demo's Prometheus launcher."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import (BINARY, IN_NAMESPACE, PORT, SOURCE_DIR, Exporter, Output,  # noqa: E402
                     Simulator, port_open, request, wait_for)
from probes import families_of  # noqa: E402
from prometheus import free_port  # noqa: E402

DEPLOY = os.path.join(SOURCE_DIR, "deploy")
UNIT = os.path.join(DEPLOY, "systemd", "panos-device-exporter.service")
ENV_EXAMPLE = os.path.join(DEPLOY, "systemd", "env.example")
RULES_DIR = os.path.join(DEPLOY, "prometheus")
DASHBOARD = os.path.join(DEPLOY, "grafana", "panos-fleet.json")
RUN_PROMETHEUS = os.path.join(DEPLOY, "demo", "run-prometheus")


def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300)


def unit_settings(text):
    """(key, value) of every assignment of a unit file, in order."""
    pairs = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            pairs.append((key.strip(), value.strip()))
    return pairs


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class SystemdUnit(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(BINARY, os.X_OK), "exporter binary missing: " + BINARY)
        with open(UNIT) as f:
            self.text = f.read()
        self.dir = tempfile.mkdtemp(prefix="pde-unit-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # verify insists that ExecStart names an existing executable: point it at the build.
        self.copy = os.path.join(self.dir, os.path.basename(UNIT))
        rewritten, count = re.subn(r"(?m)^ExecStart=/usr/bin/panos_device_exporter$",
                                   "ExecStart=" + os.path.abspath(BINARY), self.text)
        self.assertEqual(count, 1)
        with open(self.copy, "w") as f:
            f.write(rewritten)

    def test_unit_verifies_without_warnings(self):
        result = run(["systemd-analyze", "verify", self.copy])
        self.assertEqual(result.returncode, 0, result.stdout)
        # Unknown keys and bad values are only warnings; none may concern this unit.
        ours = [line for line in result.stdout.splitlines() if "panos-device-exporter" in line]
        self.assertEqual(ours, [])

    def test_sandbox_exposure_is_low(self):
        # Exposure is scored 0 (locked down) to 10 (unrestricted); the threshold is in tenths.
        result = run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                      self.copy])
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_runs_in_its_empty_runtime_directory(self):
        settings = dict(unit_settings(self.text))
        self.assertEqual(settings["WorkingDirectory"],
                         "/run/" + settings["RuntimeDirectory"])
        self.assertEqual(settings["EnvironmentFile"], "/etc/panos-device-exporter/env")
        self.assertEqual(settings["DynamicUser"], "yes")

    def test_a_refused_configuration_is_not_restarted_in_a_loop(self):
        settings = dict(unit_settings(self.text))
        self.assertEqual(settings["Restart"], "on-failure")
        # 78 is the exporter's status for refused credentials and refused settings.
        self.assertEqual(settings["RestartPreventExitStatus"], "78")
        self.assertGreaterEqual(int(settings["RestartSec"]), 30)

    def test_env_example_sets_the_settings_by_their_names(self):
        with open(ENV_EXAMPLE) as f:
            lines = f.read().splitlines()
        assigned = [line.split("=", 1)[0] for line in lines if line and line[0] != "#"]
        commented = [line[1:].split("=", 1)[0] for line in lines
                     if re.match(r"^#[A-Z_]+=", line)]
        self.assertEqual(sorted(assigned),
                         ["LOG_LEVEL", "PANORAMA_HOST", "PANORAMA_PASSWORD",
                          "PANORAMA_USERNAME"])
        self.assertEqual(sorted(commented),
                         ["HTTPS_PROXY", "LISTEN_ADDRESS", "NO_PROXY", "OPTIONAL_METRICS",
                          "SSL_CERT_FILE"])


class PrometheusFiles(unittest.TestCase):
    def test_promtool_checks_and_rule_tests_pass(self):
        for args in (["promtool", "check", "rules", "alerts.yml"],
                     ["promtool", "test", "rules", "alerts_test.yml"],
                     ["promtool", "check", "config", "prometheus.example.yml"]):
            with self.subTest(command=" ".join(args)):
                result = run(args, cwd=RULES_DIR)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertIn("SUCCESS", result.stdout)

    def test_every_alert_has_a_rule_test(self):
        with open(os.path.join(RULES_DIR, "alerts.yml")) as f:
            alerts = set(re.findall(r"(?m)^\s*- alert: (\w+)$", f.read()))
        with open(os.path.join(RULES_DIR, "alerts_test.yml")) as f:
            tested = set(re.findall(r"(?m)^\s*alertname: (\w+)$", f.read()))
        self.assertEqual(len(alerts), 15)
        self.assertEqual(tested, alerts)


class PrometheusExampleFigures(unittest.TestCase):
    """The series counts and the sample_limit that the Prometheus example states, against
    what the exporter really exports."""

    def scrape(self, sim, **settings):
        with Exporter(env=sim.env(**settings), dotenv="") as exporter:
            exporter.wait_listening()
            status, _, body = request("GET", "/metrics")
        self.assertEqual(status, 200)
        return families_of(body.decode())

    def test_series_per_device_and_sample_limit_match_a_scrape(self):
        with open(os.path.join(RULES_DIR, "prometheus.example.yml")) as f:
            text = f.read()
        stated = re.search(r"up to (\d+) series by default.*?(\d+) with\s+#?\s*"
                           r"OPTIONAL_METRICS=content_versions", text, re.S)
        limit = re.search(r"sample_limit: (\d+) +# (\d+) series x (\d+) devices", text)
        self.assertIsNotNone(stated)
        self.assertIsNotNone(limit)
        with Simulator(devices=20) as sim:
            for settings, per_device in (({}, int(stated.group(1))),
                                         ({"OPTIONAL_METRICS": "content_versions"},
                                          int(stated.group(2)))):
                with self.subTest(settings=settings):
                    families = self.scrape(sim, **settings)
                    by_serial = {}
                    own = 0
                    for name, family in families.items():
                        for labels, _, _ in family["samples"]:
                            serial = dict(labels).get("serial")
                            if name.startswith("panos_device_") and serial:
                                by_serial[serial] = by_serial.get(serial, 0) + 1
                            else:
                                own += 1
                    # The fullest device (an HA member with an uptime) has every family.
                    self.assertEqual(max(by_serial.values()), per_device)
        self.assertEqual(int(limit.group(2)), int(stated.group(2)))
        self.assertGreaterEqual(int(limit.group(1)),
                                int(limit.group(2)) * int(limit.group(3)) + own)


def panels_of(dashboard):
    """Every panel, the panels of collapsed rows included."""
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", ())


VARIABLE = re.compile(r"\$\{?(\w+)")


class DashboardStructure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as f:
            cls.dashboard = json.load(f)

    def test_queries_use_the_data_source_variable_and_defined_variables(self):
        variables = {v["name"] for v in self.dashboard["templating"]["list"]}
        self.assertEqual(variables, {"DS_PROMETHEUS", "job", "panorama_server", "hostname"})
        for panel in panels_of(self.dashboard):
            if panel["type"] == "row":
                continue
            with self.subTest(panel=panel["title"]):
                self.assertEqual(panel["datasource"]["uid"], "${DS_PROMETHEUS}")
                self.assertTrue(panel["targets"])
                for target in panel["targets"]:
                    self.assertEqual(target["datasource"]["uid"], "${DS_PROMETHEUS}")
                    used = {name for name in VARIABLE.findall(target["expr"])
                            if not name.startswith("__")}
                    self.assertLessEqual(used, variables)

    def test_no_panel_draws_one_line_per_device(self):
        # A fleet of thousands would draw thousands of lines or rows: device series are
        # aggregated, cut to a top 10 (in a graph, the ten highest over the whole range), or
        # filtered to the few that need attention. test_dashboard_fleet.py counts them.
        aggregated = re.compile(r"^(topk|bottomk)\(10, |^(count|sum|min|max|avg)( by \([a-z_, ]+\))? ?\(")
        top_over_range = re.compile(
            r"^(?P<x>panos_device_\w+\{[^}]*\}) and on \(serial, panorama_server\) "
            r"topk\(10, max_over_time\((?P=x)\[\$__range\] @ end\(\)\)\)$")
        for panel in panels_of(self.dashboard):
            for target in panel.get("targets", ()):
                expr = target["expr"]
                if "panos_device_" not in expr:
                    continue
                with self.subTest(panel=panel["title"], expr=expr):
                    filtered = re.search(r"(== 0|\) > 0)$", expr)
                    graph = panel["type"] == "timeseries"
                    self.assertTrue(top_over_range.match(expr) if graph
                                    else aggregated.match(expr) or filtered)
        titles = {panel["title"] for panel in panels_of(self.dashboard)}
        self.assertLessEqual({"Online", "Offline", "Devices by model",
                              "Devices by software version"}, titles)

    def test_the_content_panel_watches_what_the_content_alert_watches(self):
        with open(os.path.join(DEPLOY, "prometheus", "alerts.yml")) as f:
            rules = f.read()
        # The rule's text, from its name to the next rule.
        alert = rules.split("- alert: PanosDeviceContentBehind\n", 1)[1].split("- alert:", 1)[0]
        watched = set(re.findall(r'content=~"([^"]+)"', alert))
        self.assertEqual(len(watched), 1, alert)
        by_title = {panel["title"]: panel for panel in panels_of(self.dashboard)}
        behind = by_title["Threat and antivirus releases behind (top 10)"]["targets"][0]["expr"]
        self.assertEqual(set(re.findall(r'content=~"([^"]+)"', behind)), watched)
        # Every other content package has its table, and none of the watched ones.
        others = set()
        for target in by_title["Other content versions"]["targets"]:
            others |= set(re.findall(r'content=~"([^"]+)"', target["expr"]))
        self.assertEqual(len(others), 1)
        shown = set(others.pop().split("|"))
        self.assertEqual(shown | set(watched.pop().split("|")),
                         {"app", "threat", "antivirus", "wildfire", "url_filtering"})

    def test_current_value_counters_are_not_rated(self):
        # sessions, cps and throughput are typed counter but carry the current figure.
        for panel in panels_of(self.dashboard):
            for target in panel.get("targets", ()):
                with self.subTest(expr=target["expr"]):
                    self.assertNotRegex(
                        target["expr"],
                        r"(rate|increase|delta)\([^)]*panos_device_(sessions|cps|throughput)")

    def test_panels_have_unique_ids_and_do_not_overlap(self):
        panels = list(panels_of(self.dashboard))
        ids = [p["id"] for p in panels]
        self.assertEqual(len(ids), len(set(ids)))
        cells = {}
        for panel in panels:
            g = panel["gridPos"]
            self.assertLessEqual(g["x"] + g["w"], 24, panel["title"])
            for x in range(g["x"], g["x"] + g["w"]):
                for y in range(g["y"], g["y"] + g["h"]):
                    self.assertNotIn((x, y), cells,
                                     "%s overlaps %s" % (panel["title"], cells.get((x, y))))
                    cells[(x, y)] = panel["title"]


class DemoPrometheus(unittest.TestCase):
    """deploy/demo/run-prometheus: a scraping, rule-evaluating Prometheus that cleans up."""

    @staticmethod
    def _end(proc, outputs):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        for output, pipe in outputs:
            output.join()
            pipe.close()

    def test_starts_scrapes_the_exporter_with_the_rules_and_cleans_up(self):
        port = free_port()
        env = dict(os.environ, DEMO_PROMETHEUS_PORT=str(port))
        env.pop("DEMO_EXPORTER", None)
        # Its default target, 127.0.0.1:9393, is the test's own only in a private namespace.
        exporter = "127.0.0.1:%d" % PORT
        if not IN_NAMESPACE:
            env["DEMO_EXPORTER"] = exporter
        proc = subprocess.Popen([RUN_PROMETHEUS], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        out, err = Output(proc.stdout), Output(proc.stderr)
        self.addCleanup(self._end, proc, [(out, proc.stdout), (err, proc.stderr)])
        url = "http://127.0.0.1:%d" % port
        self.assertTrue(wait_for(lambda: url in out.text() or proc.poll() is not None, 90),
                        err.text())
        self.assertIsNone(proc.poll(), err.text())

        def api(path):
            with urllib.request.urlopen(url + path, timeout=30) as resp:
                return json.load(resp)["data"]

        config = api("/api/v1/status/config")["yaml"]
        self.assertIn("job_name: panos", config)
        self.assertIn("scrape_interval: 5s", config)
        self.assertIn(exporter, config)
        rules = {r["name"] for g in api("/api/v1/rules")["groups"] for r in g["rules"]}
        self.assertIn("PanosExporterDown", rules)
        self.assertEqual(len(rules), 15)
        state_dir = os.path.dirname(api("/api/v1/status/flags")["config.file"])
        self.assertTrue(os.path.isdir(state_dir))

        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        self.assertFalse(os.path.exists(state_dir))
        # Prometheus itself is gone too: its port is free again.
        self.assertTrue(wait_for(lambda: not port_open(port), 30))


if __name__ == "__main__":
    unittest.main()
