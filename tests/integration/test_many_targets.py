"""Thousands of Panoramas from one exporter: the thread count stays fixed whatever the number of
targets, slow and flooded targets never take the scrape places of another, the per-target counters of
/metrics only ever grow while probes and key renewals run side by side, and a process that
cannot start its threads ends with a fatal record rather than an abort."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import exposition  # noqa: E402
import harness  # noqa: E402
from harness import Exporter, Simulator, request  # noqa: E402
from probes import in_parallel  # noqa: E402

PASSWORD = "m4ny-s3cret"
SLOW_SECONDS = 6.0


def write_targets(directory, count, sims, with_ca=True):
    """A targets file of `count` targets spread over `sims` in turn, named t0, t1, ...; the
    password comes from PANORAMA_PASSWORD."""
    lines = ["targets:"]
    for i in range(count):
        sim = sims[i % len(sims)]
        lines += ["  - name: t%d" % i, "    host: %s" % sim.host, "    username: admin",
                  "    password_env: PANORAMA_PASSWORD"]
        if with_ca:
            lines.append("    ca_file: %s" % sim.ca)
    path = os.path.join(directory, "targets.yml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)$", f.read(), re.M).group(1))


def probe(name):
    return request("GET", "/probe?target=" + name)


def device_count(body):
    _, families = exposition.parse(body.decode())
    return len(families.get("panos_device_online", {"samples": []})["samples"])


def target_counters(body):
    """{(family, target, query or None): value} of the per-target counters of /metrics."""
    _, families = exposition.parse(body.decode())
    counters = {}
    for family in ("panos_exporter_target_probes_total",
                   "panos_exporter_target_query_failures_total",
                   "panos_exporter_target_key_renewals_total"):
        for pairs, value, _ in families.get(family, {"samples": []})["samples"]:
            labels = dict(pairs)
            counters[(family, labels["target"], labels.get("query"))] = float(value)
    return counters



class ManyTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-many-")
        cls.sims = [Simulator(devices=3, extra_args=("--seed", str(seed)), password=PASSWORD)
                    for seed in (1, 2)]

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims:
            sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        for sim in self.sims:
            sim.set_faults()

    def exporter(self, targets, **env):
        return Exporter(env=dict({"TARGETS_FILE": targets, "PANORAMA_PASSWORD": PASSWORD,
                                  "LOG_LEVEL": "warn"}, **env))

    def test_two_thousand_targets_start_at_once_on_a_fixed_number_of_threads(self):
        targets = write_targets(self.dir, 2000, self.sims)
        # The threads serving requests (one per core, at most 8), the one that drives every
        # HTTPS request, and room for the few a library may start.
        most = 16
        with self.exporter(targets) as exporter:
            # Nothing per target is started: no thread, no connection, no request.
            # How fast it listens is a figure of bench/many_targets.py, not of this test: the
            # bound leaves room for a sanitizer build on a busy machine.
            exporter.wait_listening(timeout=30)
            before = threads_of(exporter.proc.pid)
            self.assertLessEqual(before, most)
            # Twenty distinct targets, in two waves within the default scrape limit.
            answers = []
            for wave in range(2):
                answers += in_parallel([lambda i=i: probe("t%d" % ((wave * 10 + i) * 97))
                                        for i in range(10)])
            for status, _, body in answers:
                self.assertEqual(status, 200, body)
                self.assertEqual(device_count(body), 3)
            # Probing adds no thread.
            self.assertLessEqual(threads_of(exporter.proc.pid), before)

    def test_flooded_slow_targets_leave_places_to_a_healthy_target_and_metrics(self):
        # t0, t2, t4 are on the slow simulator, t1 on the healthy one. With 8 places, each
        # target's first probe gets one, their further probes 4 together.
        self.sims[0].set_faults(delay=SLOW_SECONDS)
        targets = write_targets(self.dir, 6, self.sims)
        for flooded in (1, 2, 3):
            with self.subTest(flooded=flooded), \
                    self.exporter(targets, MAX_CONCURRENT_SCRAPES="8") as exporter:
                exporter.wait_listening()
                results = []
                floods = [threading.Thread(target=lambda t=t: results.append(probe("t%d" % t)))
                          for t in range(0, 2 * flooded, 2) for _ in range(10)]
                for thread in floods:
                    thread.start()
                # The probes beyond the flooded targets' places are refused at once.
                refused = len(floods) - flooded - 4
                deadline = time.monotonic() + SLOW_SECONDS / 2
                while time.monotonic() < deadline and len(results) < refused:
                    time.sleep(0.05)
                self.assertEqual([status for status, _, _ in results], [503] * refused)
                self.assertEqual(results[0][2],
                                 b"Too many scrapes at once (at most 8); try again later.\n")
                for path in ("/probe?target=t1", "/metrics"):
                    started = time.monotonic()
                    status, _, body = request("GET", path)
                    self.assertEqual(status, 200, (path, body))
                    self.assertLess(time.monotonic() - started, 2, path)
                    if path.startswith("/probe"):
                        self.assertEqual(device_count(body), 3)
                for thread in floods:
                    thread.join(60)
                self.assertEqual(sorted(status for status, _, _ in results),
                                 [200] * (len(floods) - refused) + [503] * refused)

    def test_per_target_counters_never_go_back_across_concurrent_probes(self):
        # Every target of a simulator shares its key, which it refuses after a few requests:
        # renewals of several targets overlap with each other's probes. How many succeed
        # depends on the timing (a key refused at once defers the next request by 10 s, which
        # can outlast the probes), so the renewal counters are held to never going back only.
        for sim in self.sims:
            sim.set_faults(key_lifetime_requests=1)
        targets = write_targets(self.dir, 4, self.sims)
        with self.exporter(targets, MAX_CONCURRENT_SCRAPES="32") as exporter:
            exporter.wait_listening()
            seen = []
            stop = threading.Event()

            def watch():
                while not stop.is_set():
                    status, _, body = request("GET", "/metrics")
                    self.assertEqual(status, 200)
                    seen.append(target_counters(body))

            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                for _ in range(10):
                    answers = in_parallel([lambda i=i: probe("t%d" % (i % 4)) for i in range(16)])
                    self.assertEqual([status for status, _, _ in answers], [200] * 16)
            finally:
                stop.set()
                watcher.join(60)
            status, _, body = request("GET", "/metrics")
            seen.append(target_counters(body))

        self.assertGreater(len(seen), 2)
        for earlier, later in zip(seen, seen[1:]):
            for series, value in earlier.items():
                self.assertGreaterEqual(later[series], value, series)
        final = seen[-1]
        self.assertEqual(sum(final[("panos_exporter_target_probes_total", "t%d" % i, None)]
                             for i in range(4)), 160)

    def test_a_thread_limit_at_start_ends_in_a_fatal_record(self):
        if len(os.sched_getaffinity(0)) < 3:
            self.skipTest("serving needs no second thread on this machine")
        # A user of its own, so that no other process counts against its limit, and files it
        # can read.
        account = str(61000 + os.getpid() % 1000)
        run_dir = tempfile.mkdtemp(prefix="pde-nproc-")
        try:
            os.chmod(run_dir, 0o755)
            binary = os.path.join(run_dir, "panos_device_exporter")
            shutil.copy(harness.BINARY, binary)
            targets = write_targets(run_dir, 20, self.sims, with_ca=False)
            os.chmod(targets, 0o644)
            # Two tasks for the user: the process and the thread that waits for SIGTERM, fewer
            # than serving needs.
            command = ["prlimit", "--nproc=2", "setpriv", "--reuid=" + account,
                       "--regid=" + account, "--clear-groups", binary]
            # The test's own port: the listener opens before the serving threads start.
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TARGETS_FILE": targets,
                   "PANORAMA_PASSWORD": PASSWORD, "LISTEN_ADDRESS": "127.0.0.1:%d" % harness.PORT}
            done = subprocess.run(command, cwd=run_dir, env=env, capture_output=True, timeout=60)
        finally:
            shutil.rmtree(run_dir, ignore_errors=True)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 1, out + done.stderr.decode())
        self.assertRegex(out, r"\[FTAL\].* cannot start thread \d+ of \d+ serving requests: "
                              r"Resource temporarily unavailable")
        self.assertNotIn("terminate called", done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
