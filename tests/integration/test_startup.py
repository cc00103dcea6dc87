"""Start-up of the real binary: settings, log records, exit statuses, the listener."""

import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import PORT, STARTED, Exporter, Simulator, needs_namespace  # noqa: E402

RECORD = re.compile(r"^\[(FTAL|ERRO|WARN|INFO|DBUG)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2} (.*)$")
MISSING = "La variable d'environnement '%s' n'est pas correctement définie."
NO_DOTENV = "open .env: no such file or directory"
STARTING = "Server starting, please wait a second..."


def records(exporter):
    """(tag, message) of every log line; fails on a line that is not a well-formed record."""
    out = []
    for line in exporter.log_lines():
        match = RECORD.match(line)
        if not match:
            raise AssertionError("not a log record: %r" % line)
        out.append((match.group(1), match.group(2)))
    return out


def run_to_exit(env=None, dotenv=None):
    with Exporter(env=env, dotenv=dotenv) as exporter:
        code = exporter.wait_exit()
        return code, records(exporter), exporter.stderr.text()


class MissingSettings(unittest.TestCase):
    def test_missing_host_at_default_level(self):
        code, recs, _ = run_to_exit(env={"PANORAMA_USERNAME": "u", "PANORAMA_PASSWORD": "p"})
        self.assertEqual(code, 1)
        self.assertEqual(recs, [("INFO", NO_DOTENV), ("DBUG", STARTING),
                                ("FTAL", MISSING % "PANORAMA_HOST")])

    def test_only_the_first_missing_variable_is_reported(self):
        code, recs, _ = run_to_exit(env={"PANORAMA_HOST": "h"})
        self.assertEqual(code, 1)
        self.assertEqual(recs[-1], ("FTAL", MISSING % "PANORAMA_USERNAME"))
        self.assertNotIn(("FTAL", MISSING % "PANORAMA_PASSWORD"), recs)

    def test_a_missing_setting_is_reported_before_a_value_of_the_wrong_form(self):
        # The host ends in a carriage return, which is no host form; the missing password
        # still comes first, and alone.
        code, recs, _ = run_to_exit(
            dotenv='PANORAMA_HOST="panorama.example\\r"\nPANORAMA_USERNAME=u\n')
        self.assertEqual(code, 1)
        self.assertEqual(recs, [("DBUG", STARTING), ("FTAL", MISSING % "PANORAMA_PASSWORD")])

        # With the password given, the host's form is what ends the start.
        code, recs, _ = run_to_exit(
            dotenv='PANORAMA_HOST="panorama.example\\r"\nPANORAMA_USERNAME=u\n'
                   'PANORAMA_PASSWORD=p\n')
        self.assertEqual(code, 78)
        self.assertEqual(recs[-1][0], "FTAL")
        self.assertTrue(recs[-1][1].startswith("PANORAMA_HOST holds control characters;"), recs)

    def test_fatal_level_hides_the_start_record_but_still_ends(self):
        code, recs, _ = run_to_exit(env={"LOG_LEVEL": "fatal"})
        self.assertEqual(code, 1)
        self.assertEqual(recs, [("INFO", NO_DOTENV), ("FTAL", MISSING % "PANORAMA_HOST")])

    def test_empty_environment_value_beats_the_file(self):
        code, recs, _ = run_to_exit(env={"PANORAMA_HOST": ""},
                                    dotenv="PANORAMA_HOST=from-file\nPANORAMA_USERNAME=u\n")
        self.assertEqual(code, 1)
        self.assertEqual(recs, [("DBUG", STARTING), ("FTAL", MISSING % "PANORAMA_HOST")])

    def test_bad_dotenv_line_applies_nothing(self):
        code, recs, _ = run_to_exit(dotenv="PANORAMA_HOST=h\nthis line has no separator\n")
        self.assertEqual(code, 1)
        self.assertEqual(recs, [("INFO", "Can't separate key from value"), ("DBUG", STARTING),
                                ("FTAL", MISSING % "PANORAMA_HOST")])

    def test_failed_dotenv_is_reported_even_at_disable(self):
        code, recs, _ = run_to_exit(env={"LOG_LEVEL": "disable"})
        self.assertEqual(recs, [("INFO", NO_DOTENV)])
        # At disable the missing settings stay empty and key generation fails: exit 1, silently.
        self.assertEqual(code, 1)

    def test_unknown_level_silences_everything(self):
        code, recs, _ = run_to_exit(env={"LOG_LEVEL": "verbose"}, dotenv="# settings\n")
        self.assertEqual(recs, [])
        self.assertEqual(code, 1)


class LevelNames(unittest.TestCase):
    def test_names(self):
        cases = [
            ({"LOG_LEVEL": "WARNING"}, "", False),          # warn: the fatal record only
            ({"LOG_LEVEL": " info"}, "", None),              # leading blank: disable
            ({}, "LOG_LEVEL= info\n", False),                # the file trims the blank: info
            ({"LOG_LEVEL": ""}, "", True),                   # empty: debug
        ]
        for env, dotenv, expect_debug in cases:
            with self.subTest(env=env, dotenv=dotenv):
                code, recs, _ = run_to_exit(env=env, dotenv=dotenv)
                self.assertEqual(code, 1)
                if expect_debug is None:
                    self.assertEqual(recs, [])
                else:
                    self.assertEqual(("DBUG", STARTING) in recs, expect_debug)
                    self.assertEqual(recs[-1], ("FTAL", MISSING % "PANORAMA_HOST"))


class Listener(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=3)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def occupy_port(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", PORT))
        s.listen(1)
        self.addCleanup(s.close)

    @needs_namespace("the default port 9393 and its records")
    def test_port_taken_at_default_level(self):
        self.occupy_port()
        code, recs, _ = run_to_exit(env=self.sim.env())
        self.assertEqual(code, 1)
        self.assertEqual(recs[-2], ("INFO", STARTED))
        self.assertEqual(recs[-1][0], "FTAL")
        self.assertIn(":9393", recs[-1][1])
        self.assertIn("address already in use", recs[-1][1])
        self.assertEqual(recs[-1][1], "listen tcp :9393: bind: address already in use")

    def test_port_taken_at_disable(self):
        self.occupy_port()
        code, recs, _ = run_to_exit(env=self.sim.env(LOG_LEVEL="disable"), dotenv="")
        # Serving failed: a service manager must see the failure, though nothing is written.
        self.assertEqual(code, 1)
        self.assertEqual(recs, [])

    def test_unknown_optional_metrics_group_ends_the_start(self):
        for env, dotenv in (({"OPTIONAL_METRICS": "content_versions,ha_history"}, ""),
                            ({}, "OPTIONAL_METRICS=content_versions, ha_history\n")):
            with self.subTest(dotenv=dotenv):
                code, recs, _ = run_to_exit(env=self.sim.env(**env), dotenv=dotenv)
                self.assertEqual(code, 78)
                self.assertEqual(recs[-1], ("FTAL", 'OPTIONAL_METRICS: unknown optional metrics '
                                                    'group "ha_history" (known: content_versions)'))
                self.assertNotIn(("INFO", STARTED), recs)

    def test_refused_settings_end_the_start_silently_at_disable(self):
        # Unlike a missing setting, which stays empty at disable, a refused value ends the start
        # at every level.
        for env in ({"OPTIONAL_METRICS": "ha_history"},
                    {"PANORAMA_HOST": self.sim.host + "/"},
                    {"PANORAMA_HOST": "https://" + self.sim.host}):
            with self.subTest(env=env):
                code, recs, errors = run_to_exit(env=self.sim.env(LOG_LEVEL="disable", **env),
                                                 dotenv="")
                self.assertEqual((code, recs, errors), (78, [], ""))

    def test_start_records_and_serving(self):
        with Exporter(env=self.sim.env(), dotenv="") as exporter:
            exporter.wait_listening()
            self.assertEqual(records(exporter), [("DBUG", STARTING), ("INFO", STARTED)])


if __name__ == "__main__":
    unittest.main()
