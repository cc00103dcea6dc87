"""Panorama trouble is never silent and never hides the fleet: refused credentials end the
service with Panorama's own words, error answers fail their query with a record and the
query gauges at 0, one bad value costs only its own device, a key that Panorama stops
accepting is renewed once for all scrapes at once, and no secret reaches any output."""

import os
import re
import sys
import threading
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import secret_forms  # noqa: E402
from harness import Exporter, Simulator  # noqa: E402
from probes import (INVENTORY_FAMILIES, PlainControl, device_serials,  # noqa: E402
                    families_of, health_values, settled_log, timed_scrape)
from secret_forms import KEY, PASSWORD  # noqa: E402

DEVICES = 6
# A user name as distinctive as the password, so that a leak of it would be found.
USER = "user-SECRET-c4d2"
HEALTH_CMD = ("<show><monitoring><health><device><all></all></device></health>"
              "</monitoring></show>")
RECORD = re.compile(r"^\[(FTAL|ERRO|WARN|INFO|DBUG)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2} (.*)$")


def records(lines, tag):
    """The messages of the records with `tag`; fails on a line that is not a record."""
    out = []
    for line in lines:
        match = RECORD.match(line)
        if not match:
            raise AssertionError("not a log record: %r" % line)
        if match.group(1) == tag:
            out.append(match.group(2))
    return out


def query_values(text):
    """{(family, query): value} of the panos_exporter_* families with a query label."""
    values = {}
    for name, family in families_of(text).items():
        if not name.startswith("panos_exporter_"):
            continue
        for pairs, value, _ in family["samples"]:
            values[(name, dict(pairs).get("query"))] = float(value)
    return values


def success(text):
    values = query_values(text)
    return (values[("panos_exporter_query_success", "inventory")],
            values[("panos_exporter_query_success", "health")])


class TroubleTest(unittest.TestCase):
    """A simulator with distinctive credentials; each test starts the exporters it needs."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(devices=DEVICES, extra_args=["--static"], user=USER,
                            password=PASSWORD, key=KEY)
        cls.control = PlainControl(cls.sim.port)
        cls.serials = sorted(d["serial"] for d in cls.control.devices()["devices"])

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.control.set_faults()

    def tearDown(self):
        self.control.set_faults()

    def env(self, **overrides):
        settings = {"PANORAMA_USERNAME": USER, "PANORAMA_PASSWORD": PASSWORD,
                    "LOG_LEVEL": "debug"}
        settings.update(overrides)
        return self.sim.env(**settings)

    def start(self, **overrides):
        exporter = Exporter(env=self.env(**overrides), dotenv="")
        self.addCleanup(self.assertNoSecret, exporter)
        self.addCleanup(exporter.stop)
        return exporter.wait_listening()

    def assertNoSecret(self, exporter):
        for stream in (exporter.stdout.text(), exporter.stderr.text()):
            self.assertEqual(secret_forms.leaks(stream, (PASSWORD, KEY, USER)), [])
            self.assertNotIn("SECRET-c4d2", stream)

    def scrape(self):
        status, _, text, _, raw = timed_scrape()
        self.assertEqual(status, 200)
        self.assertEqual(secret_forms.leaks(raw, (PASSWORD, KEY, USER)), [])
        return text


class RefusedCredentials(TroubleTest):
    def test_fatal_record_with_panoramas_message_and_configuration_status(self):
        for level, want in (("debug", ['Panorama refused the key request: "Invalid Credential"']),
                            ("disable", None)):
            with self.subTest(level=level):
                with Exporter(env=self.env(PANORAMA_PASSWORD=PASSWORD + "-wrong",
                                           LOG_LEVEL=level), dotenv="") as exporter:
                    # 78: the unit does not start it again with the same password.
                    self.assertEqual(exporter.wait_exit(), 78)
                    self.assertNoSecret(exporter)
                    lines = exporter.log_lines()
                    if want is None:
                        self.assertEqual(lines, [])
                    else:
                        self.assertEqual(records(lines, "FTAL"), want)
                        self.assertNotIn("Started successfully", exporter.stdout.text())


class ErrorAnswersAndBadValues(TroubleTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.exporter = Exporter(env=cls.sim.env(PANORAMA_USERNAME=USER,
                                                PANORAMA_PASSWORD=PASSWORD, LOG_LEVEL="debug"),
                                dotenv="")
        cls.exporter.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.exporter.stop()
        super().tearDownClass()

    def tearDown(self):
        super().tearDown()
        self.assertNoSecret(self.exporter)

    def new_errors(self, action):
        """Runs `action`; its result, and the error records it caused."""
        before = len(settled_log(self.exporter))
        result = action()
        return result, records(settled_log(self.exporter)[before:], "ERRO")

    def managed_health_entry(self):
        """(index, device id) of the health answer's last entry of an inventory device: the
        answer also lists devices that the inventory lacks."""
        answer = self.sim.api(urllib.parse.urlencode({"key": KEY, "type": "op",
                                                      "cmd": HEALTH_CMD}))
        ids = [entry.findtext("device-id")
               for entry in ElementTree.fromstring(answer).findall("./result/entry")]
        return max((i, device_id) for i, device_id in enumerate(ids)
                   if device_id in self.serials)

    def test_normal_scrape_reports_both_queries_succeeded(self):
        text, errors = self.new_errors(self.scrape)
        self.assertEqual(errors, [])
        self.assertEqual(success(text), (1, 1))
        values = query_values(text)
        for query in ("inventory", "health"):
            self.assertGreater(values[("panos_exporter_query_duration_seconds", query)], 0)

    def test_error_answer_fails_its_query(self):
        message = "Command show is not allowed for this admin role"
        cases = [
            # query, expected serials, expected health values, expected success gauges
            ("inventory", [], set(), (0, 1)),
            ("health", self.serials, {"0"}, (1, 0)),
        ]
        for query, serials, health, gauges in cases:
            with self.subTest(query=query):
                failures_before = query_values(self.scrape())[
                    ("panos_exporter_query_failures_total", query)]
                self.control.set_faults(error_answer=message, only=query)
                text, errors = self.new_errors(self.scrape)
                self.control.set_faults()
                self.assertEqual(device_serials(text), serials)
                if health:
                    self.assertEqual(health_values(text), health)
                self.assertEqual(success(text), gauges)
                self.assertEqual(query_values(text)[("panos_exporter_query_failures_total",
                                                     query)], failures_before + 1)
                self.assertEqual(errors, ['%s query failed: Panorama answered with an error: '
                                          '"%s" (code 13)' % (query, message)])

    def test_bad_number_costs_only_its_own_device(self):
        fifth = self.serials[4]
        health_index, health_serial = self.managed_health_entry()
        cases = [
            # faults, left-out serial, device left out whole (inventory) or zeroed (health)
            ({"answer": "inventory", "entry": 4, "field": "slot-count", "text": "unknown"},
             fifth, '"unknown"'),
            ({"answer": "inventory", "entry": 4, "field": "slot-count", "text": "1\n2"},
             fifth, '"1\\n2"'),
            ({"answer": "health", "entry": health_index, "field": "mp-cpu", "text": "n/a"},
             health_serial, '"n/a"'),
        ]
        for bad_number, serial, quoted in cases:
            with self.subTest(bad_number=bad_number):
                self.control.set_faults(bad_number=bad_number)
                text, errors = self.new_errors(self.scrape)
                self.control.set_faults()
                self.assertEqual(success(text), (1, 1))
                self.assertEqual(len(errors), 1, errors)
                self.assertIn('device "%s"' % serial, errors[0])
                self.assertIn("<%s>" % bad_number["field"], errors[0])
                self.assertIn(quoted, errors[0])
                if bad_number["answer"] == "inventory":
                    self.assertEqual(device_serials(text),
                                     [s for s in self.serials if s != serial])
                else:
                    self.assertEqual(device_serials(text), self.serials)
                    zeroed = {s for s in self.serials if self.health_of(text, s) == {"0"}}
                    self.assertIn(serial, zeroed)
                    normal_text = self.scrape()
                    normal = {s for s in self.serials if self.health_of(normal_text, s) == {"0"}}
                    self.assertEqual(zeroed, normal | {serial})

    @staticmethod
    def health_of(text, serial):
        """The values of the health families of one device."""
        values = set()
        for name, family in families_of(text).items():
            if name.startswith("panos_device_") and name not in INVENTORY_FAMILIES:
                values.update(v for pairs, v, _ in family["samples"]
                              if dict(pairs)["serial"] == serial)
        return values


class KeyRenewal(TroubleTest):
    def test_expired_key_is_renewed_once_for_concurrent_scrapes(self):
        exporter = self.start()
        self.scrape()
        requests_before = self.control.keys()["requests"]
        # Slow answers make the 8 scrapes overlap, so they share one gather: the old key serves
        # one of its two queries, the other is refused and repeated with the new key.
        self.control.set_faults(key_lifetime_requests=1, delay=1)
        texts = []
        threads = [threading.Thread(target=lambda: texts.append(timed_scrape()[2]))
                   for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        # The new key has a lifetime of its own: lift it before anything else asks.
        keys = self.control.keys()
        self.control.set_faults()
        self.assertEqual(keys["requests"] - requests_before, 1)
        self.assertEqual(keys["generation"], 1)
        self.assertEqual(len(texts), 8)
        for text in texts:
            self.assertEqual(device_serials(text), self.serials)
            self.assertEqual(success(text), (1, 1))
        after = query_values(self.scrape())
        self.assertEqual(after[("panos_exporter_key_renewals_total", None)], 1)
        self.assertEqual(after[("panos_exporter_key_request_failures_total", None)], 0)
        log = settled_log(exporter)
        self.assertEqual(records(log, "ERRO"), [])
        self.assertEqual(records(log, "INFO").count(
            "Panorama refused the API key in use; a new key was obtained."), 1)

    def test_refused_renewal_fails_the_queries(self):
        exporter = self.start()
        self.control.set_faults(key_lifetime_requests=0, keygen_refused=True)
        text = self.scrape()
        self.control.set_faults()
        self.assertEqual(device_serials(text), [])
        self.assertEqual(success(text), (0, 0))
        self.assertEqual(query_values(text)[("panos_exporter_key_renewals_total", None)], 0)
        self.assertEqual(query_values(text)[("panos_exporter_key_request_failures_total", None)], 1)
        # One failure, one record: the hold, which says what to do; the queries add none.
        errors = records(settled_log(exporter), "ERRO")
        self.assertEqual(errors, ['Panorama refused the credentials ("Invalid Credential"); no '
                                  'further key request is sent until a SIGHUP (systemctl '
                                  'reload) or a restart: check the password and the account on '
                                  'Panorama, then send SIGHUP.'], errors)


if __name__ == "__main__":
    unittest.main()
