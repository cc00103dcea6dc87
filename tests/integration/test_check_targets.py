"""What an operator learns before and at a start with several Panoramas: --check over a
targets file asks every target (or the one named) and says which passed; a LOG_LEVEL that
names no level is named on standard error; the descriptor limit is raised and a short one
warned about; a password file that others may read is warned about."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import Exporter, Simulator, request  # noqa: E402
from probes import families_of  # noqa: E402
from prometheus import free_port  # noqa: E402

PASSWORD = "ch3ck-s3cret"
WRONG_PASSWORD = "n0t-the-one"
RECORD = re.compile(r"^\[(?:FTAL|ERRO|WARN|INFO|DBUG)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2} (.*)$")
TARGET_LINE = re.compile(r"^Target (?P<name>\S+) \((?P<host>[^)]+)\): (?P<outcome>.*)$", re.M)


def write_targets(directory, entries, mode=0o600):
    """A targets file in `directory` for (name, host, ca, password) entries, each password in
    its own file of that mode; returns the file's path."""
    lines = ["targets:"]
    for name, host, ca, password in entries:
        password_file = os.path.join(directory, name + ".password")
        with open(password_file, "w") as f:
            f.write(password + "\n")
        os.chmod(password_file, mode)
        lines += ["  - name: %s" % name, "    host: %s" % host, "    username: admin",
                  "    password_file: %s.password" % name, "    ca_file: %s" % ca]
    path = os.path.join(directory, "targets.yml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


class CheckTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-check-")
        cls.emea = Simulator(devices=4, extra_args=("--seed", "1"), password=PASSWORD)
        cls.apac = Simulator(devices=6, extra_args=("--seed", "2"), password=PASSWORD)
        # A Panorama whose certificate expires in ten days.
        cls.soon = Simulator(devices=2, extra_args=("--cert-days", "10"), password=PASSWORD)
        down = "127.0.0.1:%d" % free_port()
        entries = {
            "emea": (cls.emea.host, cls.emea.ca, PASSWORD),
            "apac": (cls.apac.host, cls.apac.ca, PASSWORD),
            "wrong": (cls.emea.host, cls.emea.ca, WRONG_PASSWORD),
            "down": (down, cls.emea.ca, PASSWORD),
            "soon": (cls.soon.host, cls.soon.ca, PASSWORD),
        }
        cls.files = {}
        for label, names in {"mixed": ("emea", "wrong", "down"), "refused": ("emea", "wrong"),
                             "unreachable": ("emea", "down"), "good": ("emea", "apac"),
                             "expiring": ("emea", "soon")}.items():
            directory = os.path.join(cls.dir, label)
            os.mkdir(directory)
            cls.files[label] = write_targets(
                directory, [(name,) + entries[name] for name in names])
        cls.down = down

    @classmethod
    def tearDownClass(cls):
        cls.emea.stop()
        cls.apac.stop()
        cls.soon.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check(self, file, *args, **env):
        settings = {"TARGETS_FILE": file, "LOG_LEVEL": "warn"}
        settings.update(env)
        for sim in (self.emea, self.apac):
            sim.clear_requests()
        with Exporter(env=settings, dotenv="", args=["--check", *args]) as exporter:
            code = exporter.wait_exit(60)
            out, err = exporter.stdout.text(), exporter.stderr.text()
        for secret in (PASSWORD, WRONG_PASSWORD):
            self.assertNotIn(secret, out + err)
        return code, out, err

    def lines(self, out):
        return {m["name"]: (m["host"], m["outcome"]) for m in TARGET_LINE.finditer(out)}

    def test_each_target_gets_its_line_and_the_status_tells_the_worst(self):
        code, out, _ = self.check(self.files["mixed"])
        self.assertEqual(code, 78, out)
        lines = self.lines(out)
        self.assertEqual(set(lines), {"emea", "wrong", "down"}, out)
        self.assertEqual(lines["emea"][0], self.emea.host)
        self.assertRegex(lines["emea"][1],
                         r"^4 devices found, \d+ connected, \d+ series per probe \(inventory ")
        self.assertEqual(lines["wrong"][0], self.emea.host)
        self.assertRegex(lines["wrong"][1], r"^failed: Panorama refused the key request")
        self.assertEqual(lines["down"][0], self.down)
        self.assertTrue(lines["down"][1].startswith("failed: "), lines["down"])
        self.assertIn("Check failed: 2 of 3 targets did not pass.", out)
        # The good target's key and both queries, the wrong password once, nothing more.
        requests = self.emea.requests()
        self.assertEqual(sorted(r["query"].get("type", "") for r in requests),
                         ["keygen", "keygen", "op", "op"])
        for key in {r["query"]["key"] for r in requests if "key" in r["query"]}:
            self.assertNotIn(key, out)

        # Without a refused password the failure is one that another attempt may get past.
        for label, status in (("refused", 78), ("unreachable", 1)):
            with self.subTest(label):
                code, out, _ = self.check(self.files[label])
                self.assertEqual(code, status, out)
                self.assertEqual(len(self.lines(out)), 2, out)

    def test_every_record_names_its_target(self):
        # Both targets fail their queries at once; each one's records name it.
        self.apac.set_faults(only="health", html=True)
        self.addCleanup(self.apac.set_faults)
        self.emea.set_faults(only="inventory", error_answer="no such command")
        self.addCleanup(self.emea.set_faults)
        code, out, _ = self.check(self.files["good"])
        self.assertEqual(code, 1, out)
        records = [m.group(1) for m in map(RECORD.match, out.splitlines()) if m]
        prefixes = {"Target emea (%s): " % self.emea.host: "inventory query failed: ",
                    "Target apac (%s): " % self.apac.host: "health query failed: "}
        for prefix, failure in prefixes.items():
            named = [record for record in records if record.startswith(prefix)]
            self.assertTrue(named and all(record[len(prefix):].startswith(failure)
                                          for record in named), (prefix, records))
        self.assertEqual(len(records), sum(
            record.startswith(tuple(prefixes)) for record in records), records)

    def test_the_series_count_is_what_a_probe_exports(self):
        # Optional metric groups, which add series, as a probe of the same settings has them.
        for optional in ({}, {"OPTIONAL_METRICS": "content_versions"}):
            with self.subTest(**optional):
                code, out, _ = self.check(self.files["good"], **optional)
                self.assertEqual(code, 0, out)
                counted = {name: int(re.search(r", (\d+) series per probe", outcome).group(1))
                           for name, (_, outcome) in self.lines(out).items()}
                env = {"TARGETS_FILE": self.files["good"], "LOG_LEVEL": "warn", **optional}
                with Exporter(env=env, dotenv="") as exporter:
                    exporter.wait_listening()
                    for name in ("emea", "apac"):
                        status, _, body = request("GET", "/probe?target=" + name)
                        self.assertEqual(status, 200)
                        families = families_of(body.decode())
                        self.assertEqual(counted[name],
                                         sum(len(f["samples"]) for f in families.values()), name)
                self.assertNotEqual(counted["emea"], counted["apac"])
                self.assertNotIn("Warning:", out)

    def test_a_certificate_near_its_end_is_a_warning_for_its_target(self):
        code, out, _ = self.check(self.files["expiring"])
        self.assertEqual(code, 0, out)
        warnings = re.findall(r"(?m)^Warning:   target (\S+): Panorama's certificate expires in "
                              r"(\d+) days$", out)
        self.assertEqual(len(warnings), 1, out)
        self.assertEqual(warnings[0][0], "soon")
        self.assertIn(warnings[0][1], ("9", "10"))

    def test_all_good_pass_and_a_named_target_is_the_only_one_asked(self):
        code, out, _ = self.check(self.files["good"])
        self.assertEqual(code, 0, out)
        lines = self.lines(out)
        self.assertRegex(lines["emea"][1], r"^4 devices found")
        self.assertRegex(lines["apac"][1], r"^6 devices found")
        self.assertTrue(out.endswith("Check passed: every target asked answered with its "
                                     "devices.\n"), out)

        code, out, _ = self.check(self.files["good"], "apac")
        self.assertEqual(code, 0, out)
        self.assertEqual(set(self.lines(out)), {"apac"}, out)
        self.assertEqual(self.emea.requests(), [])
        self.assertEqual(len(self.apac.requests()), 3)

        # A named target that passes, in a file whose other targets would fail.
        code, out, _ = self.check(self.files["mixed"], "emea")
        self.assertEqual((code, set(self.lines(out))), (0, {"emea"}), out)

    def test_a_name_the_check_cannot_honour_is_a_usage_error_that_asks_nobody(self):
        code, out, err = self.check(self.files["good"], "nosuch")
        self.assertEqual(code, 2, err)
        self.assertIn('--check nosuch: the targets file %s has no target of that name '
                      '(its targets: emea apac)' % self.files["good"], err)
        self.assertEqual(self.emea.requests() + self.apac.requests(), [])

        # A name without a targets file, and one argument too many.
        for args, env in ((("emea",), self.emea.env(TARGETS_FILE="", PANORAMA_PASSWORD=PASSWORD)),
                          (("emea", "apac"), {})):
            with self.subTest(args):
                code, out, err = self.check(self.files["good"], *args, **env)
                self.assertEqual(code, 2, out + err)
                self.assertEqual(self.emea.requests() + self.apac.requests(), [])


class LogLevelNotice(unittest.TestCase):
    def test_a_name_that_matches_no_level_is_named_on_standard_error_and_silences_the_log(self):
        accepted = "(accepted: disable, fatal, error, warn, info, debug); the log is silenced\n"
        cases = [
            ("inof", 'LOG_LEVEL: "inof" is not a level ' + accepted),
            ("in\nfo", 'LOG_LEVEL: "in\\nfo" is not a level ' + accepted),
            ("DISABLED", ""),
            ("Warning", ""),
        ]
        for value, notice in cases:
            with self.subTest(value=value):
                # PANORAMA_HOST is missing: silenced, the start goes on to a key request
                # without a host, which fails with status 1.
                with Exporter(env={"LOG_LEVEL": value}, dotenv="") as exporter:
                    code = exporter.wait_exit(30)
                    out, err = exporter.stdout.text(), exporter.stderr.text()
                if value.lower().startswith("warn"):
                    self.assertIn("PANORAMA_HOST", out)
                else:
                    self.assertEqual(out, "")
                self.assertEqual(code, 1)
                self.assertEqual(err, notice)


def open_files_limit(pid):
    """(soft, hard) of "Max open files" in /proc/PID/limits."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open files limit")


class StartWarnings(unittest.TestCase):
    """Starts that contact no Panorama (a targets file), so that only the start's own records
    are seen."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pde-start-")
        # Read at start only to be found non-empty: nothing is contacted.
        self.ca = os.path.join(self.dir, "ca.pem")
        with open(self.ca, "w") as f:
            f.write("not asked at start\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, file, wrapper=(), **env):
        settings = {"TARGETS_FILE": file, "LOG_LEVEL": "info"}
        settings.update(env)
        return Exporter(env=settings, dotenv="", wrapper=wrapper)

    def test_the_soft_descriptor_limit_is_raised_to_the_hard_one_and_a_short_one_warned(self):
        file = write_targets(self.dir, [("emea", "127.0.0.1:1", self.ca, PASSWORD)])
        cases = [
            # soft:hard, MAX_CONNECTIONS, whether 64 more than it exceed the raised limit
            ("256:4096", "1024", False),
            ("256:1024", "1024", True),
            ("256:1024", "960", False),
            ("256:1024", "961", True),
            # 64 more would wrap past the largest number to a handful.
            ("256:1024", str(2 ** 64 - 60), True),
        ]
        for limits, connections, short in cases:
            with self.subTest(limits=limits, connections=connections):
                with self.start(file, ("prlimit", "--nofile=" + limits),
                                MAX_CONNECTIONS=connections) as exporter:
                    exporter.wait_listening()
                    hard = int(limits.split(":")[1])
                    self.assertEqual(open_files_limit(exporter.proc.pid), (hard, hard))
                    warnings = [line for line in exporter.log_lines() if "RLIMIT_NOFILE" in line]
                    if short:
                        self.assertEqual(len(warnings), 1, exporter.log_lines())
                        self.assertTrue(warnings[0].startswith("[WARN] "), warnings)
                        self.assertIn("MAX_CONNECTIONS=%s" % connections, warnings[0])
                        self.assertIn("limit of %d" % hard, warnings[0])
                    else:
                        self.assertEqual(warnings, [])

    def test_a_password_file_that_others_may_read_is_named_in_a_warning_and_accepted(self):
        for mode, readers in ((0o644, "every user"), (0o640, "its group"), (0o600, None),
                              (0o400, None)):
            with self.subTest(mode=oct(mode)):
                file = write_targets(self.dir, [("emea", "127.0.0.1:1", self.ca, PASSWORD)],
                                     mode)
                with self.start(file) as exporter:
                    exporter.wait_listening()
                    lines = [line for line in exporter.log_lines() if "password_file" in line]
                if readers is None:
                    self.assertEqual(lines, [])
                    continue
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("[WARN] "), lines)
                self.assertIn("targets file %s: target emea: password_file %s is readable by %s "
                              "(mode %04o)" % (file, os.path.join(self.dir, "emea.password"),
                                               readers, mode), lines[0])


if __name__ == "__main__":
    unittest.main()
