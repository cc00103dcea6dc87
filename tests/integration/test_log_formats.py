"""LOG_FORMAT with the real binary: every line of a start, a scrape and a failed query parses
as logfmt or JSON with the keys ts, level, msg (and target on a target's records); unset, the
console records stay as they were; a value that names no format stops the start."""

import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import STARTED, Exporter, Simulator, request, wait_for  # noqa: E402
from test_probe import write_targets  # noqa: E402

TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")
LEVELS = {"debug", "info", "warn", "error", "fatal"}
CONSOLE = re.compile(r"^\[(FTAL|ERRO|WARN|INFO|DBUG)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2} (.*)$")
# Panorama's message in an error answer, with what each format must escape: quotes, a
# backslash, '=', a tab and a blank.
PANORAMA_MESSAGE = 'no "devices" =\there\\now'
# The exporter writes a remote server's control bytes as escapes of its own, in every format.
QUOTED_MESSAGE = 'no "devices" =\\there\\\\now'
LOGFMT_PAIR = re.compile(r'([^ ="]+)=("(?:[^"\\]|\\.)*"|[^ ="]+)( |$)')


def parse_logfmt(line):
    """The key-value pairs of one logfmt line; fails on anything else. A quoted value holds
    the escapes of a JSON string."""
    pairs, at = {}, 0
    while at < len(line):
        match = LOGFMT_PAIR.match(line, at)
        if not match:
            raise AssertionError("not logfmt at %d: %r" % (at, line))
        key, value = match.group(1), match.group(2)
        pairs[key] = json.loads(value) if value.startswith('"') else value
        at = match.end()
    return pairs


def parse_json(line):
    record = json.loads(line)
    if not isinstance(record, dict) or not all(isinstance(v, str) for v in record.values()):
        raise AssertionError("not an object of texts: %r" % line)
    return record


PARSERS = {"logfmt": parse_logfmt, "json": parse_json}


def records(lines, fmt):
    """Every line parsed; each must hold ts, level and msg, and no key but those and target."""
    out = []
    for line in lines:
        record = PARSERS[fmt](line)
        if set(record) - {"ts", "level", "target", "msg"} or not {"ts", "level", "msg"} <= set(record):
            raise AssertionError("keys of %r" % line)
        if not TIMESTAMP.match(record["ts"]) or record["level"] not in LEVELS:
            raise AssertionError("ts or level of %r" % line)
        out.append(record)
    return out


def start_scrape_fail(sim, env, dotenv=None):
    """The lines of a start (without a .env file unless given), a good scrape and one whose
    inventory query gets an error answer: (stdout lines, stderr lines)."""
    sim.set_faults()
    with Exporter(env=sim.env(**env), dotenv=dotenv) as exporter:
        exporter.wait_listening()
        status, _, _ = request("GET", "/metrics")
        assert status == 200, status
        sim.set_faults(only="inventory", error_answer=PANORAMA_MESSAGE)
        status, _, _ = request("GET", "/metrics")
        assert status == 200, status
        wait_for(lambda: any("nventory" in line for line in exporter.log_lines()), 10)
        sim.set_faults()
        exporter.stop()
        return exporter.log_lines(), exporter.stderr.text().splitlines()


class LogFormats(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=3)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_every_line_parses_in_its_format(self):
        for fmt in ("logfmt", "json", "JSON"):
            with self.subTest(fmt=fmt):
                lines, errors = start_scrape_fail(self.sim, {"LOG_FORMAT": fmt})
                recs = records(lines + errors, fmt.lower())
                messages = [(r["level"], r["msg"]) for r in recs]
                # The record about the missing .env file comes before any setting is read;
                # LOG_LEVEL unset is debug, so the first record of the settings shows too.
                self.assertEqual(messages[0], ("info", "open .env: no such file or directory"))
                self.assertIn(("debug", "Server starting, please wait a second..."), messages)
                self.assertIn(("info", STARTED), messages)
                failed = [r for r in recs if r["level"] == "error"]
                self.assertEqual(len(failed), 1, lines)
                # Panorama's message comes back whole through the format's escapes.
                self.assertIn(QUOTED_MESSAGE, failed[0]["msg"])
                self.assertNotIn("target", failed[0])

    def test_the_env_file_may_name_the_format(self):
        lines, _ = start_scrape_fail(self.sim, {}, dotenv="LOG_FORMAT=json\n")
        messages = [(r["level"], r["msg"]) for r in records(lines, "json")]
        self.assertEqual(messages[0], ("debug", "Server starting, please wait a second..."))
        self.assertIn(("info", STARTED), messages)

    def test_log_level_filters_every_format(self):
        for fmt in ("logfmt", "json"):
            with self.subTest(fmt=fmt):
                lines, _ = start_scrape_fail(self.sim, {"LOG_FORMAT": fmt, "LOG_LEVEL": "error"},
                                             dotenv="")
                self.assertEqual([r["level"] for r in records(lines, fmt)], ["error"])

    def test_unset_keeps_the_console_records(self):
        lines, _ = start_scrape_fail(self.sim, {})
        for line in lines:
            self.assertRegex(line, CONSOLE)
        recs = [CONSOLE.match(line).groups() for line in lines]
        self.assertEqual(recs[0], ("INFO", "open .env: no such file or directory"))
        self.assertIn(("INFO", STARTED), recs)
        self.assertTrue(any(tag == "ERRO" and QUOTED_MESSAGE in message
                            for tag, message in recs), lines)

    def test_records_of_a_target_name_it(self):
        directory = tempfile.mkdtemp(prefix="pde-logfmt-")
        targets = write_targets(directory, [("fw-east", self.sim, "admin")])
        self.sim.set_faults(only="inventory", error_answer=PANORAMA_MESSAGE)
        try:
            for fmt in ("logfmt", "json"):
                with self.subTest(fmt=fmt):
                    env = {"TARGETS_FILE": targets, "LOG_FORMAT": fmt, "LOG_LEVEL": "info"}
                    with Exporter(env=env, dotenv="") as exporter:
                        exporter.wait_listening()
                        status, _, _ = request("GET", "/probe?target=fw-east")
                        self.assertEqual(status, 200)
                        self.assertTrue(wait_for(
                            lambda: any("nventory" in l for l in exporter.log_lines()), 10))
                        exporter.stop()
                        recs = records(exporter.log_lines(), fmt)
                    about = [r for r in recs if "target" in r]
                    self.assertTrue(about, recs)
                    self.assertTrue(all(r["target"] == "fw-east" for r in about))
                    # The console's "Target NAME (HOST): " prefix is the key's to say.
                    self.assertFalse(any(r["msg"].startswith("Target ") for r in about))
                    self.assertIn("error", {r["level"] for r in about})
                    self.assertNotIn("target", [r for r in recs if r["msg"] == STARTED][0])
        finally:
            self.sim.set_faults()

    def test_a_value_that_names_no_format_stops_the_start(self):
        with Exporter(env=self.sim.env(LOG_FORMAT="yaml")) as exporter:
            self.assertEqual(exporter.wait_exit(), 78)
            last = exporter.log_lines()[-1]
        self.assertRegex(last, r"^\[FTAL\] .*LOG_FORMAT: \"yaml\" is not a log format")


if __name__ == "__main__":
    unittest.main()
