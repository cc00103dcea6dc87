"""Several Panoramas from one exporter: /probe?target=NAME against three simulated Panoramas
(one refusing the exporter's credentials, one slow), the refusals that must never reach a
Panorama, /metrics in this mode, the start-up checks of the targets file, and a real
Prometheus that scrapes every target through the relabelling recipe of the deploy example."""

import base64
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import exposition  # noqa: E402
from harness import PORT, SPARE_PORTS, Exporter, Simulator, request, wait_for  # noqa: E402
from prometheus import Prometheus, free_port  # noqa: E402
from test_endpoint_security import bcrypt  # noqa: E402

SLOW_SECONDS = 3.0
PASSWORD = "pr0be-s3cret"
WRONG_PASSWORD = "not-the-one"


def sim_devices(sim):
    """(serial, hostname, model) of every device that the simulator manages."""
    context = ssl.create_default_context(cafile=sim.ca)
    with urllib.request.urlopen("https://%s/_sim/devices" % sim.host, context=context,
                                timeout=30) as resp:
        devices = json.load(resp)["devices"]
    return {(d["serial"], d["hostname"], d["model"]) for d in devices}


def write_targets(directory, entries):
    """A targets file in `directory` for (name, simulator, password) entries, each with its
    own password file and its simulator's CA; returns its path."""
    lines = ["targets:"]
    for name, sim, password in entries:
        password_file = os.path.join(directory, name + ".password")
        with open(password_file, "w") as f:
            f.write(password + "\n")
        lines += ["  - name: %s" % name, "    host: %s" % sim.host, "    username: admin",
                  "    password_file: %s.password" % name, "    ca_file: %s" % sim.ca]
    path = os.path.join(directory, "targets.yml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def probe(name, headers=None):
    return request("GET", "/probe?target=" + name, headers)


def samples(body, family):
    """{labels as a dict: value} of one family of a text exposition."""
    _, families = exposition.parse(body.decode())
    return [(dict(pairs), float(value))
            for pairs, value, _ in families.get(family, {"samples": []})["samples"]]


def device_triples(body):
    return {(labels["serial"], labels["hostname"], labels["model"])
            for labels, _ in samples(body, "panos_device_online")}


def query_success(body):
    return {labels["query"]: value for labels, value in samples(body, "panos_exporter_query_success")}


class ProbeTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-targets-")
        cls.emea = Simulator(devices=4, extra_args=("--seed", "1"), password=PASSWORD)
        cls.apac = Simulator(devices=6, extra_args=("--seed", "2"), password=PASSWORD)
        cls.lab = Simulator(devices=3, extra_args=("--seed", "3"), password=PASSWORD)
        cls.sims = {"emea": cls.emea, "apac": cls.apac, "lab": cls.lab}
        cls.apac.set_faults(delay=SLOW_SECONDS)
        cls.targets = write_targets(cls.dir, [("emea", cls.emea, PASSWORD),
                                              ("apac", cls.apac, PASSWORD),
                                              ("lab", cls.lab, WRONG_PASSWORD)])
        # No SSL_CERT_FILE: each target trusts only the CA its entry names.
        cls.exporter = Exporter(env={"TARGETS_FILE": cls.targets, "LOG_LEVEL": "info"})
        cls.exporter.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.exporter.stop()
        for sim in cls.sims.values():
            sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_start_contacts_no_panorama(self):
        # A fresh exporter: the class's own has been probed by other tests.
        for sim in self.sims.values():
            sim.clear_requests()
        port = SPARE_PORTS[0]
        with Exporter(env={"TARGETS_FILE": self.targets,
                           "LISTEN_ADDRESS": "127.0.0.1:%d" % port}) as other:
            other.wait_listening(port=port)
            time.sleep(0.5)
            self.assertIsNone(other.proc.poll())
        for name, sim in self.sims.items():
            self.assertEqual(sim.requests(), [], name)

    def test_each_probe_shows_exactly_its_own_devices(self):
        for name in ("emea", "apac"):
            status, headers, body = probe(name)
            self.assertEqual(status, 200, body)
            self.assertTrue(headers["content-type"].startswith("text/plain"), headers)
            self.assertEqual(device_triples(body), sim_devices(self.sims[name]), name)
            servers = {labels["panorama_server"] for labels, _ in samples(body, "panos_device_online")}
            # The host exactly as the targets file writes it.
            self.assertEqual(servers, {self.sims[name].host}, name)
            self.assertEqual(query_success(body), {"inventory": 1.0, "health": 1.0}, name)

    def test_probe_uses_the_negotiation_and_gzip_of_metrics(self):
        status, headers, body = probe("emea", {"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-encoding"), "gzip")
        import gzip
        self.assertEqual(device_triples(gzip.decompress(body)), sim_devices(self.emea))
        status, headers, _ = probe("emea", {
            "Accept": "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily;"
                      " encoding=delimited"})
        self.assertEqual(status, 200)
        self.assertIn("application/vnd.google.protobuf", headers["content-type"])

    def test_slow_target_delays_no_other(self):
        results = {}

        def slow_probe():
            started = time.monotonic()
            results["apac"] = probe("apac")
            results["apac_seconds"] = time.monotonic() - started

        worker = threading.Thread(target=slow_probe)
        worker.start()
        time.sleep(0.2)
        started = time.monotonic()
        status, _, body = probe("emea")
        emea_seconds = time.monotonic() - started
        worker.join(60)
        self.assertEqual(status, 200)
        self.assertEqual(query_success(body), {"inventory": 1.0, "health": 1.0})
        self.assertLess(emea_seconds, SLOW_SECONDS / 2)
        self.assertEqual(results["apac"][0], 200)
        self.assertGreaterEqual(results["apac_seconds"], SLOW_SECONDS)
        self.assertEqual(device_triples(results["apac"][2]), sim_devices(self.apac))

    def test_probe_answers_by_the_scrapers_deadline(self):
        started = time.monotonic()
        status, _, body = probe("apac", {"X-Prometheus-Scrape-Timeout-Seconds": "1.5"})
        seconds = time.monotonic() - started
        self.assertEqual(status, 200)
        self.assertLess(seconds, 1.5)
        self.assertEqual(query_success(body), {"inventory": 0.0, "health": 0.0})
        self.assertEqual(device_triples(body), set())

    def test_refused_credentials_fail_that_target_alone(self):
        status, _, body = probe("lab")
        self.assertEqual(status, 200, body)
        self.assertEqual(query_success(body), {"inventory": 0.0, "health": 0.0})
        self.assertEqual(device_triples(body), set())
        self.assertTrue(wait_for(lambda: any(
            "Target lab (%s): Panorama refused the credentials" % self.lab.host
            in line for line in self.exporter.log_lines()), 10), self.exporter.stdout.text())
        # The others still answer, and the process lives on.
        status, _, body = probe("emea")
        self.assertEqual(query_success(body), {"inventory": 1.0, "health": 1.0})
        self.assertIsNone(self.exporter.proc.poll())
        _, _, metrics = request("GET", "/metrics")
        failures = {(labels["target"], labels["query"]): value for labels, value in
                    samples(metrics, "panos_exporter_target_query_failures_total")}
        self.assertGreaterEqual(failures[("lab", "inventory")], 1)
        self.assertGreaterEqual(failures[("lab", "health")], 1)
        self.assertEqual(failures[("emea", "inventory")], 0)
        self.assertEqual(failures[("emea", "health")], 0)
        output = self.exporter.stdout.text() + self.exporter.stderr.text()
        self.assertNotIn(PASSWORD, output)
        self.assertNotIn(WRONG_PASSWORD, output)

    def test_refusals_reach_no_panorama(self):
        emea_host = self.emea.host
        cases = ["nowhere", emea_host, "127.0.0.1", "localhost", "https://%s/" % emea_host,
                 "emea%00", "EMEA", "emea&target=apac"]
        for sim in self.sims.values():
            sim.clear_requests()
        for case in cases:
            status, headers, body = probe(urllib.request.quote(case, safe="&="))
            self.assertEqual(status, 400, case)
            self.assertTrue(headers["content-type"].startswith("text/plain"), case)
            self.assertLess(len(body), 200, case)
        for target in ("/probe", "/probe?", "/probe?module=x", "/probe?target=emea&target=emea"):
            status, _, body = request("GET", target)
            self.assertEqual(status, 400, target)
        time.sleep(0.5)
        for name, sim in self.sims.items():
            self.assertEqual(sim.requests(), [], name)

    def test_metrics_holds_only_the_exporters_own_families(self):
        probe("emea")
        status, _, body = request("GET", "/metrics")
        self.assertEqual(status, 200)
        names = set(exposition.parse(body.decode())[1])
        self.assertFalse({n for n in names if n.startswith("panos_device_")}, names)
        self.assertNotIn("panos_exporter_query_success", names)
        self.assertIn("process_resident_memory_bytes", names)
        self.assertIn("promhttp_metric_handler_requests_total", names)
        probes = {labels["target"]: value for labels, value in
                  samples(body, "panos_exporter_target_probes_total")}
        self.assertEqual(set(probes), {"emea", "apac", "lab"})
        self.assertGreaterEqual(probes["emea"], 1)
        renewals = {labels["target"] for labels, _ in
                    samples(body, "panos_exporter_target_key_renewals_total")}
        self.assertEqual(renewals, {"emea", "apac", "lab"})
        result = subprocess.run(["promtool", "check", "metrics"], input=body,
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_prometheus_scrapes_every_target_through_the_relabelling_recipe(self):
        port = free_port()
        settings = {
            "metrics_path": "/probe",
            "static_configs": [{"targets": ["emea", "apac", "lab"]}],
            "relabel_configs": [
                {"source_labels": ["__address__"], "target_label": "__param_target"},
                {"source_labels": ["__param_target"], "target_label": "instance"},
                {"target_label": "__address__", "replacement": "127.0.0.1:%d" % PORT},
            ],
        }
        with Prometheus(scrape_interval="%ds" % (SLOW_SECONDS + 2),
                        scrape_timeout="%ds" % (SLOW_SECONDS + 2),
                        port=port, scrape_settings=settings) as prom:
            prom.wait_ready()

            def every_target_scraped():
                up = {s["metric"]["instance"]: s["value"][1] for s in prom.query("up")
                      if s["metric"].get("job") == "panos"}
                return up == {"emea": "1", "apac": "1", "lab": "1"}

            self.assertTrue(wait_for(every_target_scraped, 60, 0.5), prom.query("up"))
            for name in ("emea", "apac"):
                serials = {s["metric"]["serial"] for s in prom.query(
                    'panos_device_online{instance="%s"}' % name)}
                self.assertEqual(serials, {t[0] for t in sim_devices(self.sims[name])}, name)
            failing = prom.query("panos_exporter_query_success == 0")
            self.assertEqual({s["metric"]["instance"] for s in failing}, {"lab"})


class TargetsFileAtStart(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pde-targets-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, text, **env):
        path = os.path.join(self.dir, "targets.yml")
        with open(path, "w") as f:
            f.write(text)
        with open(os.path.join(self.dir, "emea.password"), "w") as f:
            f.write(PASSWORD + "\n")
        exporter = Exporter(env=dict({"TARGETS_FILE": path}, **env))
        self.addCleanup(exporter.stop)
        return exporter, path

    def test_refusals_end_the_start_with_a_record(self):
        good = ("targets:\n  - name: emea\n    host: 127.0.0.1:9\n    username: u\n"
                "    password_file: emea.password\n")
        in_file = "TARGETS_FILE: targets file %s: " % os.path.join(self.dir, "targets.yml")
        cases = [
            (good, {"PANORAMA_HOST": "127.0.0.1:9"},
             "PANORAMA_HOST and TARGETS_FILE are both set: choose one"),
            (good + "  - name: emea\n    host: h\n    username: u\n    password_env: P\n",
             {"P": PASSWORD}, in_file + "target emea: the name is given twice"),
            (good.replace("emea.password", "missing.password"), {},
             in_file + "target emea: password_file %s/missing.password cannot be read: "
             % self.dir),
            (good.replace("127.0.0.1:9", "https://127.0.0.1/"), {},
             in_file + "target emea: host: "),
            (good.replace("name: emea", "name: 'e mea'"), {}, in_file + "target 1: name must be"),
        ]
        for text, env, expected in cases:
            exporter, _ = self.start(text, **env)
            self.assertEqual(exporter.wait_exit(), 78, text)
            output = exporter.stdout.text() + exporter.stderr.text()
            self.assertIn(expected, output)
            self.assertNotIn(PASSWORD, output)

    def test_serves_while_no_panorama_answers(self):
        exporter, _ = self.start("targets:\n  - name: gone\n    host: 127.0.0.1:%d\n"
                                 "    username: u\n    password_file: emea.password\n"
                                 % free_port())
        exporter.wait_listening()
        status, _, _ = request("GET", "/metrics")
        self.assertEqual(status, 200)
        status, _, body = probe("gone")
        self.assertEqual(status, 200)
        self.assertEqual(query_success(body), {"inventory": 0.0, "health": 0.0})
        self.assertIsNone(exporter.proc.poll())

    def test_probe_sits_behind_the_web_configuration(self):
        with Simulator(devices=2, password=PASSWORD) as sim:
            write_targets(self.dir, [("emea", sim, PASSWORD)])
            with open(os.path.join(self.dir, "web.yml"), "w") as f:
                f.write("basic_auth_users:\n  prometheus: '%s'\n" % bcrypt("scrape-pass"))
            exporter = Exporter(env={"TARGETS_FILE": os.path.join(self.dir, "targets.yml"),
                                     "WEB_CONFIG_FILE": os.path.join(self.dir, "web.yml")})
            self.addCleanup(exporter.stop)
            exporter.wait_listening()
            for target in ("emea", "nowhere"):
                status, headers, _ = probe(target)
                self.assertEqual(status, 401, target)
                self.assertIn("www-authenticate", headers)
            self.assertEqual(sim.requests(), [])
            credentials = base64.b64encode(b"prometheus:scrape-pass").decode()
            status, _, body = probe("emea", {"Authorization": "Basic " + credentials})
            self.assertEqual(status, 200)
            self.assertEqual(device_triples(body), sim_devices(sim))
            # The first probe asked for the key first, and sent no query without one.
            kinds = [r["query"].get("type") for r in sim.requests()]
            self.assertEqual(kinds, ["keygen", "op", "op"])
            self.assertTrue(wait_for(lambda: "An API key was obtained from %s." % sim.host
                                     in exporter.stdout.text(), 10))
            # A first key is no renewal.
            _, _, metrics = request("GET", "/metrics", {"Authorization": "Basic " + credentials})
            self.assertEqual(samples(metrics, "panos_exporter_target_key_renewals_total"),
                             [({"target": "emea"}, 0.0)])


if __name__ == "__main__":
    unittest.main()
