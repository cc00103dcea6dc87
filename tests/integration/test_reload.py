"""Reload without a restart, by SIGHUP and by POST /-/reload: the targets file read again
(targets added, changed, removed; an unchanged one keeps its key), a broken file that leaves
the targets in service as they were, a probe in flight that outlives its target's removal,
and, with one Panorama, a SIGHUP that keeps serving and reads the web configuration again."""

import base64
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import exposition  # noqa: E402
from harness import Exporter, Simulator, request, wait_for  # noqa: E402
from probes import PlainControl, settled_log  # noqa: E402
from test_endpoint_security import bcrypt  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

PASSWORD = "r3load-s3cret"



def private(path, flags):
    """Opens a password file as an operator keeps one: readable by its owner alone."""
    return os.open(path, flags, 0o600)

def write_targets(directory, entries):
    """Writes the targets file of (name, host, ca) entries, all with the one password file."""
    with open(os.path.join(directory, "pw"), "w", opener=private) as f:
        f.write(PASSWORD + "\n")
    lines = ["targets:"]
    for name, host, ca in entries:
        lines += ["  - name: %s" % name, "    host: %s" % host, "    username: admin",
                  "    password_file: pw", "    ca_file: %s" % ca]
    path = os.path.join(directory, "targets.yml")
    with open(path + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    return path


def samples(body, family):
    _, families = exposition.parse(body.decode())
    return [(dict(pairs), float(value))
            for pairs, value, _ in families.get(family, {"samples": []})["samples"]]


def gauge(body, family):
    values = samples(body, family)
    return values[0][1] if values else None


def hangup(exporter):
    exporter.proc.send_signal(signal.SIGHUP)


def post_reload(exporter):
    return request("POST", "/-/reload")


class ReloadTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-reload-")
        cls.sims = [Simulator(devices=2 + i, extra_args=("--seed", str(i + 1)), password=PASSWORD)
                    for i in range(3)]
        cls.controls = [PlainControl(sim.port) for sim in cls.sims]

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims:
            sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        for control in self.controls:
            control.set_faults()

    def entry(self, name, index, host=None):
        sim = self.sims[index]
        return (name, host or sim.host, sim.ca)

    def start(self, entries):
        path = write_targets(self.dir, entries)
        exporter = Exporter(env={"TARGETS_FILE": path, "LOG_LEVEL": "info"})
        self.addCleanup(exporter.stop)
        return exporter.wait_listening(), path

    def probe(self, name):
        return request("GET", "/probe?target=" + name)

    def keygens(self):
        return [control.keys()["requests"] for control in self.controls]

    def assertServes(self, name, index, server=None):
        status, _, body = self.probe(name)
        self.assertEqual(status, 200, body)
        servers = {labels["panorama_server"] for labels, _ in samples(body, "panos_device_online")}
        self.assertEqual(servers, {server or self.sims[index].host}, name)
        self.assertEqual(len(samples(body, "panos_device_online")), 2 + index, name)

    def test_reload_adds_changes_and_removes_targets(self):
        for way, reload in (("SIGHUP", hangup), ("POST /-/reload", post_reload)):
            with self.subTest(way=way):
                exporter, path = self.start([self.entry("kept", 0), self.entry("changed", 1),
                                             self.entry("removed", 2)])
                for name, index in (("kept", 0), ("changed", 1), ("removed", 2)):
                    self.assertServes(name, index)
                before = self.keygens()
                # The same simulator under another form of its host is a changed target.
                other_host = self.sims[1].host.replace("127.0.0.1", "localhost")
                write_targets(self.dir, [self.entry("kept", 0),
                                         self.entry("changed", 1, other_host),
                                         self.entry("added", 2)])
                outcome = reload(exporter)
                if outcome is not None:
                    self.assertEqual(outcome[0], 200, outcome)
                self.assertTrue(wait_for(lambda: any(
                    "Configuration reloaded: 3 targets from %s (1 added, 1 changed, 1 removed, "
                    "1 unchanged)." % path in line for line in exporter.log_lines()), 10),
                    exporter.stdout.text())
                self.assertServes("kept", 0)
                self.assertServes("changed", 1, other_host)
                self.assertServes("added", 2)
                self.assertEqual(self.probe("removed")[0], 400)
                # The unchanged target kept its key; the changed and the added one asked once.
                self.assertEqual([now - then for now, then in zip(self.keygens(), before)],
                                 [0, 1, 1])
                _, _, metrics = request("GET", "/metrics")
                self.assertEqual(gauge(metrics, "panos_exporter_config_last_reload_successful"), 1)
                probed = {labels["target"] for labels, _ in
                          samples(metrics, "panos_exporter_target_probes_total")}
                self.assertEqual(probed, {"kept", "changed", "added"})
                self.assertIsNone(exporter.proc.poll())
                exporter.stop()

    def test_broken_file_keeps_the_targets_in_service(self):
        exporter, path = self.start([self.entry("emea", 0)])
        self.assertServes("emea", 0)
        _, _, metrics = request("GET", "/metrics")
        started = gauge(metrics, "panos_exporter_config_last_reload_success_timestamp_seconds")
        with open(path, "a") as f:
            f.write("  - name: apac\n    host: %s\n    username: admin\n"
                    "    password_file: missing.password\n" % self.sims[1].host)
        status, _, body = post_reload(exporter)
        self.assertEqual(status, 500)
        self.assertIn(b"failed to reload config: TARGETS_FILE: ", body)
        self.assertIn(b"missing.password", body)
        _, _, metrics = request("GET", "/metrics")
        self.assertEqual(gauge(metrics, "panos_exporter_config_last_reload_successful"), 0)
        self.assertServes("emea", 0)
        self.assertEqual(self.probe("apac")[0], 400)
        failures = [line for line in settled_log(exporter) if "Reload failed" in line]
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("[ERRO]", failures[0])
        self.assertIn("TARGETS_FILE: ", failures[0])
        self.assertIn("missing.password", failures[0])
        # A SIGHUP meets the same file: one more record, the process goes on.
        hangup(exporter)
        self.assertTrue(wait_for(lambda: sum("Reload failed" in line
                                             for line in exporter.log_lines()) == 2, 10))
        self.assertIsNone(exporter.proc.poll())
        write_targets(self.dir, [self.entry("emea", 0), self.entry("apac", 1)])
        self.assertEqual(post_reload(exporter)[0], 200)
        _, _, metrics = request("GET", "/metrics")
        self.assertEqual(gauge(metrics, "panos_exporter_config_last_reload_successful"), 1)
        self.assertGreater(
            gauge(metrics, "panos_exporter_config_last_reload_success_timestamp_seconds"), started)
        self.assertServes("apac", 1)
        output = exporter.stdout.text() + exporter.stderr.text()
        self.assertNotIn(PASSWORD, output)

    def test_probe_in_flight_outlives_the_removal_of_its_target(self):
        exporter, _ = self.start([self.entry("slow", 0), self.entry("stays", 1)])
        self.controls[0].set_faults(delay=2)
        result = {}
        worker = threading.Thread(target=lambda: result.update(answer=self.probe("slow")))
        worker.start()
        self.assertTrue(wait_for(lambda: self.controls[0].counts().get("keygen", 0) > 0, 10))
        write_targets(self.dir, [self.entry("stays", 1)])
        self.assertEqual(post_reload(exporter)[0], 200)
        self.assertEqual(self.probe("slow")[0], 400)
        worker.join(30)
        status, _, body = result["answer"]
        self.assertEqual(status, 200)
        self.assertEqual(len(samples(body, "panos_device_online")), 2)
        self.assertServes("stays", 1)
        self.assertIsNone(exporter.proc.poll())

    def test_other_methods_are_refused(self):
        exporter, _ = self.start([self.entry("emea", 0)])
        for method in ("GET", "PUT"):
            status, headers, _ = request(method, "/-/reload")
            self.assertEqual(status, 405, method)
            self.assertEqual(headers.get("allow"), "POST", method)
        self.assertFalse(any("reload" in line.lower() for line in exporter.log_lines()))


class ReloadWalls(unittest.TestCase):
    """No file and no reload can stall the service or end it: a FIFO named as a password file
    is refused at once, a reload that cannot start its thread fails as a reload, and a file
    rewritten in place while reloads read it is never put in service half written."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=2, password=PASSWORD)
        cls.dir = tempfile.mkdtemp(prefix="pde-walls-")
        os.chmod(cls.dir, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def targets_text(self, names, password_file="pw", with_ca=True):
        lines = ["targets:"]
        for name in names:
            lines += ["  - name: %s" % name, "    host: %s" % self.sim.host,
                      "    username: admin", "    password_file: %s" % password_file]
            if with_ca:
                lines.append("    ca_file: %s" % self.sim.ca)
        return "\n".join(lines) + "\n"

    def start(self, text, **options):
        with open(os.path.join(self.dir, "pw"), "w") as f:
            f.write(PASSWORD + "\n")
        path = os.path.join(self.dir, "targets.yml")
        with open(path, "w") as f:
            f.write(text)
        for name in ("pw", "targets.yml"):
            os.chmod(os.path.join(self.dir, name), 0o644)
        exporter = Exporter(env={"TARGETS_FILE": path, "LOG_LEVEL": "info"}, dotenv="",
                            **options)
        self.addCleanup(exporter.stop)
        return exporter.wait_listening(), path

    def test_a_fifo_as_password_file_is_refused_at_once_and_serving_goes_on(self):
        exporter, path = self.start(self.targets_text(["emea"]))
        fifo = os.path.join(self.dir, "pw.fifo")
        os.mkfifo(fifo)
        self.addCleanup(os.remove, fifo)
        with open(path, "w") as f:
            f.write(self.targets_text(["emea"], "pw.fifo"))
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            reloads = [pool.submit(post_reload, exporter) for _ in range(12)]
            # Meanwhile the endpoints answer as ever.
            self.assertEqual(request("GET", "/metrics")[0], 200)
            self.assertEqual(request("GET", "/probe?target=emea")[0], 200)
            outcomes = [reload.result(timeout=30) for reload in reloads]
        for status, _, body in outcomes:
            self.assertEqual(status, 500, body)
            self.assertIn(b"pw.fifo cannot be read: it is not a regular file", body)
        self.assertEqual(request("GET", "/probe?target=emea")[0], 200)
        failures = [line for line in exporter.log_lines() if "Reload failed" in line]
        self.assertTrue(failures)
        self.assertIn("it is not a regular file", failures[0])
        self.assertIsNone(exporter.proc.poll())

    def test_a_reload_that_cannot_make_its_thread_fails_and_serving_goes_on(self):
        # A user of its own, so that only this process counts against its thread limit, and no
        # CA file, which that user cannot read (no probe goes out).
        account = str(62000 + os.getpid() % 1000)
        as_user = ("setpriv", "--reuid=" + account, "--regid=" + account, "--clear-groups")
        text = self.targets_text(["emea"], with_ca=False)
        exporter, _ = self.start(text, wrapper=as_user)
        # Counted once serving has begun: the serving threads start after the listener opens.
        self.assertEqual(request("GET", "/metrics")[0], 200)
        time.sleep(0.5)
        with open("/proc/%d/status" % exporter.proc.pid) as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        exporter.stop()
        # As many threads as serving takes, and not one more.
        exporter, _ = self.start(text, wrapper=("prlimit", "--nproc=%d" % threads) + as_user)
        status, _, body = post_reload(exporter)
        self.assertEqual(status, 500, body)
        self.assertIn(b"cannot start the reload's thread", body)
        hangup(exporter)
        self.assertTrue(wait_for(lambda: sum("Reload failed" in line
                                             for line in exporter.log_lines()) == 2, 10),
                        exporter.stdout.text())
        status, _, metrics = request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(gauge(metrics, "panos_exporter_config_last_reload_successful"), 0)
        self.assertIsNone(exporter.proc.poll())

    def test_a_file_rewritten_in_place_is_never_applied_half_written(self):
        names = {"a": ["alpha%d" % i for i in range(30)], "b": ["beta%d" % i for i in range(30)]}
        texts = {key: self.targets_text(value).encode() for key, value in names.items()}
        exporter, path = self.start(texts["a"].decode())
        stop = threading.Event()

        def rewrite():
            # In place, as an editor or `cat > file` does: truncated, then written piece by piece.
            turn = 0
            while not stop.is_set():
                text = texts["ab"[turn % 2]]
                descriptor = os.open(path, os.O_WRONLY | os.O_TRUNC)
                for at in range(0, len(text), 512):
                    os.write(descriptor, text[at:at + 512])
                    time.sleep(0.002)
                os.close(descriptor)
                turn += 1
                # Quiet spells between rewrites, as an operator's edits have them.
                time.sleep(0.2 + 0.2 * (turn % 3) / 2)

        writer = threading.Thread(target=rewrite)
        writer.start()
        try:
            deadline = time.monotonic() + 8
            while time.monotonic() < deadline:
                post_reload(exporter)
        finally:
            stop.set()
            writer.join()
        reloaded = [line for line in exporter.log_lines() if "Configuration reloaded:" in line]
        self.assertTrue(reloaded, exporter.stdout.text()[-2000:])
        for line in reloaded:
            self.assertIn("Configuration reloaded: 30 targets", line)
        # What is in service is one of the two versions whole.
        _, _, metrics = request("GET", "/metrics")
        served = {labels["target"] for labels, _ in
                  samples(metrics, "panos_exporter_target_probes_total")}
        self.assertIn(served, [set(names["a"]), set(names["b"])])


class ReloadOnePanorama(unittest.TestCase):
    """With one Panorama a reload reads the web configuration again, and nothing else."""

    def auth(self, user, password):
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        return {"Authorization": "Basic " + token}

    def test_hangup_keeps_serving_and_reads_the_web_configuration_again(self):
        directory = tempfile.mkdtemp(prefix="pde-webreload-")
        self.addCleanup(shutil.rmtree, directory, True)
        config = os.path.join(directory, "web.yml")

        def write(text):
            with open(config + ".new", "w") as f:
                f.write(text)
            os.replace(config + ".new", config)

        write("basic_auth_users:\n  first: %s\n" % bcrypt("one"))
        with Simulator(devices=3) as sim:
            exporter = Exporter(env=sim.env(WEB_CONFIG_FILE=config, LOG_LEVEL="info"), dotenv="")
            self.addCleanup(exporter.stop)
            exporter.wait_listening()
            self.assertEqual(request("GET", "/metrics", self.auth("first", "one"))[0], 200)
            write("basic_auth_users:\n  second: %s\n" % bcrypt("two"))
            hangup(exporter)
            self.assertTrue(wait_for(lambda: request(
                "GET", "/metrics", self.auth("first", "one"))[0] == 401, 10))
            status, _, body = request("GET", "/metrics", self.auth("second", "two"))
            self.assertEqual(status, 200)
            self.assertEqual(gauge(body, "panos_exporter_config_last_reload_successful"), 1)
            self.assertEqual(len(samples(body, "panos_device_online")), 3)

            write("basic_auth_users:\n  second: not-a-hash\n")
            hangup(exporter)
            self.assertTrue(wait_for(lambda: any(
                "Reload failed: WEB_CONFIG_FILE: " in line for line in exporter.log_lines()), 10))
            status, _, body = request("GET", "/metrics", self.auth("second", "two"))
            self.assertEqual(status, 200)
            self.assertEqual(gauge(body, "panos_exporter_config_last_reload_successful"), 0)
            self.assertIsNone(exporter.proc.poll())
            self.assertNotIn("not-a-hash", exporter.stdout.text())

    def test_users_of_different_bcrypt_costs_are_warned_of_at_start_and_at_each_reload(self):
        directory = tempfile.mkdtemp(prefix="pde-costs-")
        self.addCleanup(shutil.rmtree, directory, True)
        config = os.path.join(directory, "web.yml")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            cheap = crypt.crypt("one", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))
        with open(config, "w") as f:
            f.write("basic_auth_users:\n  alice: %s\n  bob: %s\n" % (cheap, bcrypt("two")))
        with Simulator(devices=1) as sim:
            exporter = Exporter(env=sim.env(WEB_CONFIG_FILE=config, LOG_LEVEL="info"), dotenv="")
            self.addCleanup(exporter.stop)
            exporter.wait_listening()
            costs = lambda: [line for line in exporter.log_lines()  # noqa: E731
                             if "different bcrypt costs" in line]
            self.assertEqual(len(costs()), 1, exporter.log_lines())
            self.assertTrue(costs()[0].startswith("[WARN] "))
            self.assertIn("(cost 04: alice; cost 06: bob)", costs()[0])
            hangup(exporter)
            self.assertTrue(wait_for(lambda: len(costs()) == 2, 10), exporter.log_lines())


if __name__ == "__main__":
    unittest.main()
