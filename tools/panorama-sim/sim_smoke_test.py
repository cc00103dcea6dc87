#!/usr/bin/env python3
"""Smoke test of the simulated Panorama: starts it as a process on an ephemeral loopback port
and talks to it over HTTPS the way the exporter and the integration tests do."""

import gzip
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import warnings
import xml.etree.ElementTree as ET

SIM_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "panorama_sim.py")
INVENTORY_CMD = "<show><devices><all></all></devices></show>"
HEALTH_CMD = "<show><monitoring><health><device><all></all></device></health></monitoring></show>"
HEALTH_NUMBERS = ("throughput", "cps", "sessions", "dp-cpu", "mp-cpu", "mp-mem", "logging-rate",
                  "fan-up", "fan-total", "power-up", "power-total", "port-up", "port-total")
# Characters that only survive the trip when the client percent-encodes them.
USER = "ops user"
PASSWORD = "p&ss#w%rd+1 x"
KEY = "k+y/=&#%2B key"


def query(**params):
    return urllib.parse.urlencode(params, quote_via=urllib.parse.quote, safe="")


class Simulator:
    """One simulator process with its own certificate directory."""

    def __init__(self, *extra_args):
        self.dir = tempfile.mkdtemp(prefix="panorama-sim-test-")
        ready = os.path.join(self.dir, "ready.json")
        self.proc = subprocess.Popen(
            [sys.executable, SIM_SCRIPT, "--devices", "5", "--port", "0", "--cert-dir", self.dir,
             "--ready-file", ready, "--user", USER, "--password", PASSWORD, "--key", KEY]
            + list(extra_args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # The same JSON comes on stdout and in the ready file.
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("simulator exited with %s" % self.proc.wait(10))
        with open(ready) as f:
            self.info = json.load(f)
        assert json.loads(line) == self.info, (line, self.info)
        self.port = self.info["port"]
        self.context = ssl.create_default_context(cafile=self.info["ca"])

    def url(self, path, host="127.0.0.1"):
        return "https://%s:%d%s" % (host, self.port, path)

    def fetch(self, path, headers=None, method="GET", data=None, host="127.0.0.1"):
        """(status, headers, body) of one request; HTTP error statuses are answers too."""
        request = urllib.request.Request(self.url(path, host), headers=headers or {},
                                         method=method, data=data)
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=30) as resp:
                return resp.status, resp.headers, resp.read()
        except urllib.error.HTTPError as e:
            with e:
                return e.code, e.headers, e.read()

    def api(self, **params):
        return self.fetch("/api?" + query(**params))

    def op(self, cmd, key=KEY, **headers):
        return self.fetch("/api?" + query(key=key, type="op", cmd=cmd), headers=headers)

    def set_faults(self, faults):
        return self.fetch("/_sim/faults", method="POST", data=json.dumps(faults).encode(),
                          headers={"Content-Type": "application/json"})

    def clear_faults_over_plain_http(self):
        request = urllib.request.Request("http://127.0.0.1:%d/_sim/faults" % self.port,
                                         data=b"{}", method="POST")
        with urllib.request.urlopen(request, timeout=30) as resp:
            return resp.status

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def devices_of(body):
    root = ET.fromstring(body)
    assert root.tag == "response", root.tag
    return root.findall("./result/devices/entry")


def health_entries(body):
    root = ET.fromstring(body)
    assert root.tag == "response", root.tag
    return root.findall("./result/entry")


class SimulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.assertEqual(self.sim.set_faults({})[0], 200)
        self.assertEqual(self.sim.fetch("/_sim/requests", method="DELETE")[0], 200)

    def test_certificate_names_and_tls_floor(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                status = self.sim.fetch("/api?" + query(type="keygen", user=USER,
                                                        password=PASSWORD), host=host)[0]
                self.assertEqual(status, 200)

        def handshake(highest):
            context = ssl.create_default_context(cafile=self.sim.info["ca"])
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
                context.maximum_version = highest
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
            with socket.create_connection(("127.0.0.1", self.sim.port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    return tls.version()

        self.assertEqual(handshake(ssl.TLSVersion.TLSv1_2), "TLSv1.2")
        with self.assertRaisesRegex(ssl.SSLError, "PROTOCOL_VERSION"):  # the server's alert
            handshake(ssl.TLSVersion.TLSv1_1)

    def test_plain_http_reaches_only_the_control_endpoints(self):
        def plain(path):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.sim.port, path),
                                            timeout=30) as resp:
                    return resp.status
            except urllib.error.HTTPError as e:
                e.close()
                return e.code

        self.assertEqual(plain("/_sim/faults"), 200)
        self.assertEqual(plain("/api?" + query(type="keygen", user=USER, password=PASSWORD)),
                         400)

    def test_keygen(self):
        status, _, body = self.sim.api(type="keygen", user=USER, password=PASSWORD)
        self.assertEqual(status, 200)
        self.assertEqual(ET.fromstring(body).findtext("./result/key"), KEY)
        for user, password in ((USER, "admin"), ("admin", PASSWORD), ("", "")):
            with self.subTest(user=user, password=password):
                status, _, body = self.sim.api(type="keygen", user=user, password=password)
                self.assertEqual(status, 403)
                self.assertEqual(body, b"<response status = 'error'><result><msg>Invalid "
                                       b"Credential</msg></result></response>")

    def test_inventory(self):
        status, headers, body = self.sim.op(INVENTORY_CMD)
        self.assertEqual(status, 200)
        self.assertIn("xml", headers["Content-Type"])
        devices = devices_of(body)
        self.assertEqual(len(devices), 5)
        serials = [d.findtext("serial") for d in devices]
        self.assertEqual(len(set(serials)), 5)
        for device, serial in zip(devices, serials):
            self.assertRegex(serial, r"^0079010\d{5}$")
            self.assertEqual(device.get("name"), serial)
            self.assertIn(device.findtext("connected"), ("yes", "no"))
            self.assertRegex(device.findtext("hostname"), r"^fw-[a-z]+-\d+$")
            self.assertRegex(device.findtext("sw-version"), r"^1[01]\.[0-2]\.\d+")
            int(device.findtext("slot-count"))
            self.assertTrue(device.findall("./vsys/entry"), "every device has a vsys")
        self.assertGreater(len(ET.fromstring(body).findall(".//entry")), 5)

    def test_health_joins_the_inventory(self):
        inventory = devices_of(self.sim.op(INVENTORY_CMD)[2])
        connected = {d.findtext("serial") for d in inventory if d.findtext("connected") == "yes"}
        all_serials = {d.findtext("serial") for d in inventory}
        status, _, body = self.sim.op(HEALTH_CMD)
        self.assertEqual(status, 200)
        entries = health_entries(body)
        ids = [e.findtext("device-id") for e in entries]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertTrue(set(ids) - all_serials, "some health entries are not in the inventory")
        self.assertLessEqual(set(ids) & all_serials, connected)
        for entry in entries:
            for name in HEALTH_NUMBERS:
                float(entry.findtext(name))
            self.assertLessEqual(float(entry.findtext("fan-up")),
                                 float(entry.findtext("fan-total")))
            self.assertLessEqual(float(entry.findtext("port-up")),
                                 float(entry.findtext("port-total")))
            words = {child.tag: child.text for child in entry.find("deviating_fields")}
            self.assertEqual(set(words), {"cps", "sessions", "dp-cpu", "mp-mem", "logging-rate"})
        fleet = json.loads(self.sim.fetch("/_sim/devices")[2])
        self.assertEqual([d["serial"] for d in fleet["devices"]], [d.findtext("serial")
                                                                   for d in inventory])
        self.assertEqual(set(fleet["health_only"]), set(ids) - all_serials)

    def test_health_figures_drift(self):
        first = self.sim.op(HEALTH_CMD)[2]
        time.sleep(1.1)
        self.assertNotEqual(first, self.sim.op(HEALTH_CMD)[2])

    def test_gzip_only_when_accepted(self):
        plain = self.sim.op(INVENTORY_CMD)
        self.assertIsNone(plain[1]["Content-Encoding"])
        for accept in ("gzip", "deflate, gzip;q=0.5"):
            with self.subTest(accept=accept):
                status, headers, body = self.sim.op(INVENTORY_CMD, **{"Accept-Encoding": accept})
                self.assertEqual(headers["Content-Encoding"], "gzip")
                self.assertEqual(len(devices_of(gzip.decompress(body))), 5)
        refused = self.sim.op(INVENTORY_CMD, **{"Accept-Encoding": "gzip;q=0"})
        self.assertIsNone(refused[1]["Content-Encoding"])

    def test_error_answers(self):
        status, _, body = self.sim.op(INVENTORY_CMD, key="wrong")
        self.assertEqual((status, body), (403, b'<response status="error" code="403"><result>'
                                               b"<msg>Invalid credentials.</msg></result>"
                                               b"</response>"))
        status, _, body = self.sim.op("<show><system><info></info></system></show>")
        self.assertEqual(status, 200)
        root = ET.fromstring(body)
        self.assertEqual((root.tag, root.get("status")), ("response", "error"))
        self.assertIsNone(root.find("./result/devices"))
        self.assertEqual(self.sim.fetch("/elsewhere")[0], 404)

    def test_request_log(self):
        self.sim.api(type="keygen", user=USER, password=PASSWORD)
        self.sim.op(HEALTH_CMD, **{"X-Probe": "1"})
        records = json.loads(self.sim.fetch("/_sim/requests")[2])
        self.assertEqual(len(records), 2)
        self.assertEqual(records[0]["path"], "/api")
        self.assertEqual(records[0]["query"], {"type": "keygen", "user": USER,
                                               "password": PASSWORD})
        self.assertIn("p%26ss%23w%25rd%2B1%20x", records[0]["raw_query"])
        self.assertEqual(records[1]["query"], {"key": KEY, "type": "op", "cmd": HEALTH_CMD})
        self.assertEqual(records[1]["headers"]["X-Probe"], "1")
        self.sim.fetch("/_sim/requests", method="DELETE")
        self.assertEqual(json.loads(self.sim.fetch("/_sim/requests")[2]), [])

    def test_fault_set_is_checked_and_readable(self):
        for bad in ({"dealy": 1}, {"delay": "1"}, {"only": "metrics"}, [1],
                    {"bad_number": {"answer": "inventory", "field": "x"}}):
            with self.subTest(faults=bad):
                self.assertEqual(self.sim.set_faults(bad)[0], 400)
        faults = {"status": 500, "only": "health"}
        self.assertEqual(self.sim.set_faults(faults)[0], 200)
        self.assertEqual(json.loads(self.sim.fetch("/_sim/faults")[2]), faults)

    def test_faults_change_the_answer(self):
        bad_slot = {"bad_number": {"answer": "inventory", "entry": 2, "field": "slot-count",
                                   "text": "abc"}}
        cases = [
            # (faults, request, check of (status, headers, body))
            ({"status": 500, "only": "health"}, HEALTH_CMD,
             lambda s, h, b: s == 500 and health_entries(b)),
            ({"status": 500, "only": "health"}, INVENTORY_CMD, lambda s, h, b: s == 200),
            (bad_slot, INVENTORY_CMD,
             lambda s, h, b: [d.findtext("slot-count") for d in devices_of(b)][2] == "abc"),
            ({"bad_number": {"answer": "health", "entry": 1, "field": "deviating_fields/cps",
                             "text": "x<y"}}, HEALTH_CMD,
             lambda s, h, b: health_entries(b)[1].findtext("deviating_fields/cps") == "x<y"),
            ({"html": True}, INVENTORY_CMD,
             lambda s, h, b: s == 200 and h["Content-Type"].startswith("text/html")),
            ({"empty_body": True}, HEALTH_CMD, lambda s, h, b: s == 200 and b == b""),
            ({"body": "<response/>", "only": "inventory"}, INVENTORY_CMD,
             lambda s, h, b: b == b"<response/>"),
            ({"invalid_utf8": True}, INVENTORY_CMD, lambda s, h, b: b"fw-\xff\xfe" in b),
            ({"nest": 40}, INVENTORY_CMD,
             lambda s, h, b: b.count(b"<sim-nest>") == 40 and len(devices_of(b)) == 5),
            ({"huge": 100000, "only": "inventory"}, INVENTORY_CMD,
             lambda s, h, b: len(b) > 100000 and len(devices_of(b)) == 5),
            ({"billion_laughs": True}, HEALTH_CMD,
             lambda s, h, b: b"<!ENTITY lol9" in b and b"&lol9;" in b),
        ]
        for faults, cmd, check in cases:
            with self.subTest(faults=faults, cmd=cmd[:16]):
                self.assertEqual(self.sim.set_faults(faults)[0], 200)
                self.assertTrue(check(*self.sim.op(cmd)))
        self.sim.set_faults({"huge": 100000, "only": "inventory"})
        self.assertLess(len(self.sim.op(HEALTH_CMD)[2]), 100000)

    def test_keygen_faults(self):
        self.sim.set_faults({"keygen_without_key": True})
        body = self.sim.api(type="keygen", user=USER, password=PASSWORD)[2]
        self.assertEqual(body, b'<response status="success"><result></result></response>')
        self.sim.set_faults({"body": "raw", "only": "keygen"})
        self.assertEqual(self.sim.api(type="keygen", user=USER, password=PASSWORD)[2], b"raw")
        self.assertEqual(self.sim.op(HEALTH_CMD)[0], 200)

    def test_refused_keygen_and_error_answers(self):
        self.sim.set_faults({"keygen_refused": True})
        self.assertEqual(self.sim.api(type="keygen", user=USER, password=PASSWORD)[0], 403)
        self.sim.set_faults({"error_answer": "not\nallowed", "only": "health"})
        status, _, body = self.sim.op(HEALTH_CMD)
        self.assertEqual(status, 200)
        root = ET.fromstring(body)
        self.assertEqual((root.get("status"), root.get("code"), root.findtext("msg/line")),
                         ("error", "13", "not\nallowed"))
        self.assertEqual(self.sim.op(INVENTORY_CMD)[0], 200)

    def test_transport_faults(self):
        self.sim.set_faults({"drop_mid_body": True})
        # The cut shows as a short body or, depending on the TLS library, as a TLS EOF error.
        with self.assertRaises((http.client.IncompleteRead, ssl.SSLError)):
            self.sim.op(INVENTORY_CMD)
        self.sim.set_faults({"redirect_loop": True})
        status, headers, _ = self.sim.op(INVENTORY_CMD)
        self.assertEqual(status, 302)
        self.assertTrue(headers["Location"].startswith("/api?key="))
        self.sim.set_faults({"delay": 0.4, "only": "keygen"})
        started = time.monotonic()
        self.sim.api(type="keygen", user=USER, password=PASSWORD)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.sim.set_faults({"trickle": 400, "only": "keygen"})
        started = time.monotonic()
        status, _, body = self.sim.api(type="keygen", user=USER, password=PASSWORD)
        self.assertEqual(ET.fromstring(body).findtext("./result/key"), KEY)
        self.assertGreaterEqual(time.monotonic() - started, len(body) / 400 * 0.8)

    def test_stalled_tls_handshake(self):
        self.sim.set_faults({"stall_tls": True})
        with socket.create_connection(("127.0.0.1", self.sim.port), timeout=1) as raw:
            with self.assertRaises(socket.timeout):
                self.sim.context.wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(self.sim.clear_faults_over_plain_http(), 200)
        self.assertEqual(self.sim.op(HEALTH_CMD)[0], 200)

    def test_keep_alive_and_disconnects(self):
        connection = http.client.HTTPSConnection("127.0.0.1", self.sim.port,
                                                 context=self.sim.context, timeout=30)
        path = "/api?" + query(key=KEY, type="op", cmd=INVENTORY_CMD)
        connection.request("GET", path)
        first = connection.getresponse()
        first.read()
        sock = connection.sock
        connection.request("GET", path)
        second = connection.getresponse()
        second.read()
        self.assertIs(connection.sock, sock)
        self.assertEqual(second.status, 200)
        connection.request("GET", path)  # walk away without reading the answer
        connection.close()
        self.assertEqual(self.sim.op(HEALTH_CMD)[0], 200)


class StaticModeTest(unittest.TestCase):
    def test_same_bytes_every_time(self):
        sim = Simulator("--static")
        try:
            for cmd in (INVENTORY_CMD, HEALTH_CMD):
                with self.subTest(cmd=cmd[:16]):
                    first = sim.op(cmd)[2]
                    time.sleep(1.1)
                    self.assertEqual(sim.op(cmd)[2], first)
                    packed = sim.op(cmd, **{"Accept-Encoding": "gzip"})
                    self.assertEqual(packed[1]["Content-Encoding"], "gzip")
                    self.assertEqual(gzip.decompress(packed[2]), first)
        finally:
            sim.stop()


class KeyLifetimeTest(unittest.TestCase):
    """A simulator of its own: an expired key is replaced for good."""

    def setUp(self):
        self.sim = Simulator()
        self.addCleanup(self.sim.stop)

    def test_key_lifetime(self):
        def keygen():
            body = self.sim.api(type="keygen", user=USER, password=PASSWORD)[2]
            return ET.fromstring(body).findtext("result/key")

        def keys():
            return json.loads(self.sim.fetch("/_sim/keys")[2])

        requests = keys()["requests"]
        self.sim.set_faults({"key_lifetime_requests": 2})
        self.assertEqual(keygen(), KEY)  # still fresh: the same key
        self.assertEqual([self.sim.op(HEALTH_CMD)[0] for _ in range(3)], [200, 200, 403])
        renewed = keygen()
        self.assertEqual(renewed, KEY + "-1")
        self.assertEqual(self.sim.op(HEALTH_CMD)[0], 403)  # the old key stays refused
        self.assertEqual(self.sim.op(HEALTH_CMD, key=renewed)[0], 200)
        self.assertEqual(keys(), {"requests": requests + 2, "generation": 1})
        self.sim.set_faults({"key_lifetime_seconds": 0.5})
        self.assertEqual(self.sim.op(HEALTH_CMD, key=renewed)[0], 200)
        time.sleep(0.6)
        self.assertEqual(self.sim.op(HEALTH_CMD, key=renewed)[0], 403)


class ContentReleasesTest(unittest.TestCase):
    def test_connected_devices_install_each_release(self):
        sim = Simulator("--content-interval", "1")
        try:
            def versions():
                return {d.findtext("serial"): (d.findtext("connected"),
                                               d.findtext("app-version"),
                                               d.findtext("threat-version"),
                                               d.findtext("url-filtering-version"))
                        for d in devices_of(sim.op(INVENTORY_CMD)[2])}
            before = versions()
            time.sleep(2.2)
            after = versions()
            moved = 0
            for serial, (connected, app, threat, url) in before.items():
                with self.subTest(serial=serial):
                    self.assertRegex(app, r"^\d+-\d+$")
                    self.assertEqual(threat, app)
                    self.assertRegex(url, r"^\d{8}\.\d+$")
                    later = after[serial]
                    if connected == "no":
                        self.assertEqual(later[1:], (app, threat, url))
                    elif later[1] != app:
                        moved += 1
                        self.assertGreaterEqual(int(later[1].split("-")[0]) -
                                                int(app.split("-")[0]), 2)
                        self.assertGreater(later[3], url)
            self.assertGreater(moved, 0)
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main()
