"""What a new operator meets first: the command line, the forms of PANORAMA_HOST, a .env
saved with a byte-order mark, and a CA file laid out as documented, read by the unprivileged
user that the systemd unit runs the exporter as."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import (BINARY, IN_NAMESPACE, SPARE_PORTS, Exporter, Simulator,  # noqa: E402
                     namespace_reason, port_open, request)
from probes import device_serials  # noqa: E402

EXPECTED_FORMS = "expected host, host:port or [IPv6]:port"
SETTINGS = ["PANORAMA_HOST", "PANORAMA_USERNAME", "PANORAMA_PASSWORD", "LOG_LEVEL",
            "LISTEN_ADDRESS", "WEB_CONFIG_FILE", "TARGETS_FILE", "OPTIONAL_METRICS", "SSL_CERT_FILE",
            "SSL_CERT_DIR", "HTTPS_PROXY", "NO_PROXY", "MAX_CONCURRENT_SCRAPES"]


def scrape():
    status, _, body = request("GET", "/metrics")
    assert status == 200, status
    return body.decode()


def panorama_servers(text):
    return {line.split('panorama_server="', 1)[1].split('"', 1)[0]
            for line in text.splitlines() if line.startswith("panos_device_online{")}


class CommandLine(unittest.TestCase):
    def run_binary(self, *args):
        # Full settings: an argument that were ignored would start the exporter.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PANORAMA_HOST": "127.0.0.1:1",
               "PANORAMA_USERNAME": "u", "PANORAMA_PASSWORD": "p"}
        with tempfile.TemporaryDirectory() as workdir:
            return subprocess.run([BINARY, *args], cwd=workdir, env=env, capture_output=True,
                                  text=True, timeout=30)

    def test_version_prints_build_information_and_does_not_start(self):
        done = self.run_binary("--version")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^panos_device_exporter, version \d+\.\d+\.\d+\n")
        self.assertIn("build_type: ", done.stdout)
        self.assertIn("compiler_version: ", done.stdout)
        self.assertNotIn("[", done.stdout)  # no log record: nothing started
        self.assertFalse(port_open())

    def test_help_lists_every_setting_and_does_not_start(self):
        done = self.run_binary("--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        for setting in SETTINGS:
            self.assertIn(setting, done.stdout)
        self.assertIn("default: debug", done.stdout)
        self.assertEqual(done.stderr, "")

    def test_any_other_argument_is_refused_with_usage_on_standard_error(self):
        for args in (["-h"], ["--port=9500"], ["--version", "extra"], [""]):
            done = self.run_binary(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertEqual(done.stdout, "", args)
            self.assertIn("Usage: panos_device_exporter", done.stderr)


class HostForms(unittest.TestCase):
    def test_what_is_no_host_is_refused_at_start(self):
        for host, problem in [("https://panorama.example:443", "has a scheme"),
                              ("localhost:34583/", "has a path"),
                              ("panorama?debug=1", "has a query"),
                              ("pano rama", "holds blanks"),
                              ("panorama:http", "has a bad port")]:
            with Exporter(env={"PANORAMA_HOST": host, "PANORAMA_USERNAME": "u",
                               "PANORAMA_PASSWORD": "p"}, dotenv="") as exporter:
                self.assertEqual(exporter.wait_exit(), 78, host)
                last = exporter.log_lines()[-1]
                self.assertTrue(last.startswith("[FTAL] "), last)
                self.assertIn('PANORAMA_HOST "%s" %s' % (host, problem), last)
                self.assertIn(EXPECTED_FORMS, last)

    def test_ipv6_hosts_are_reached_and_label_as_written(self):
        # A bare IPv6 address has no port, so the simulator listens on 443 (a private
        # network namespace lets the test bind it).
        port = SPARE_PORTS[0]
        for host, sim_args in [("::1", ["--bind", "::1", "--port", "443"]),
                               ("[::1]:%d" % port, ["--bind", "::1", "--port", str(port)])]:
            with self.subTest(host=host):
                if host == "::1" and not IN_NAMESPACE:
                    self.skipTest(namespace_reason("Panorama's default port 443"))
                self.reach(host, sim_args)

    def reach(self, host, sim_args):
        with Simulator(devices=3, extra_args=sim_args) as sim, \
                Exporter(env=sim.env(PANORAMA_HOST=host), dotenv="") as exporter:
            exporter.wait_listening()
            body = scrape()
            self.assertEqual(len(device_serials(body)), 3, exporter.stdout.text())
            self.assertEqual(panorama_servers(body), {host})


class DotenvByteOrderMark(unittest.TestCase):
    def test_a_leading_byte_order_mark_keeps_the_first_setting(self):
        with Simulator(devices=2) as sim:
            dotenv = ("\ufeffPANORAMA_HOST=%s\nPANORAMA_USERNAME=admin\nPANORAMA_PASSWORD=admin\n"
                      % sim.host)
            with Exporter(env={"SSL_CERT_FILE": sim.ca}, dotenv=dotenv.encode()) as exporter:
                exporter.wait_listening()
                self.assertEqual(len(device_serials(scrape())), 2)


class DocumentedCaLayout(unittest.TestCase):
    """/etc/panos-device-exporter as the README installs it: the directory 0755, the env file
    0600 (read by systemd as root), the CA file 0644 (read by the exporter itself)."""

    def layout(self, sim, directory_mode):
        root = tempfile.mkdtemp(prefix="pde-etc-")
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o755)
        etc = os.path.join(root, "panos-device-exporter")
        os.mkdir(etc)
        ca = os.path.join(etc, "panorama-ca.pem")
        shutil.copy(sim.ca, ca)
        os.chmod(ca, 0o644)
        env = os.path.join(etc, "env")
        with open(env, "w") as f:
            f.write("PANORAMA_PASSWORD=admin\n")
        os.chmod(env, 0o600)
        os.chmod(etc, directory_mode)
        return ca

    def test_the_unprivileged_user_reads_the_documented_ca_file(self):
        with Simulator(devices=3) as sim:
            ca = self.layout(sim, 0o755)
            with Exporter(env=sim.env(SSL_CERT_FILE=ca), dotenv="", user="nobody") as exporter:
                exporter.wait_listening()
                with open("/proc/%d/status" % exporter.proc.pid) as status:
                    uid_line = next(line for line in status if line.startswith("Uid:"))
                self.assertEqual(uid_line.split()[1], "65534")
                self.assertEqual(len(device_serials(scrape())), 3)

    def test_an_unreadable_ca_file_gives_the_systems_reason(self):
        with Simulator(devices=3) as sim:
            ca = self.layout(sim, 0o700)  # the old, root-only directory
            with Exporter(env=sim.env(SSL_CERT_FILE=ca), dotenv="", user="nobody") as exporter:
                self.assertEqual(exporter.wait_exit(), 1)
                last = exporter.log_lines()[-1]
                self.assertTrue(last.startswith("[FTAL] "), last)
                self.assertIn("error setting certificate file: %s (Permission denied)" % ca, last)


if __name__ == "__main__":
    unittest.main()
