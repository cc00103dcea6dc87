"""The Debian package, as an operator meets it: built from this build tree with CPack, checked
by lintian, installed with apt-get into a bare Debian 12 root, its files, modes and manual page
in place, --version and --check run as the unit's unprivileged user against the simulated
Panorama, upgraded with an edited env file (kept), and purged (gone).

Needs root with the right to make a private mount namespace (not in an unprivileged container
or a chroot), debootstrap and a reachable Debian mirror (PDE_DEBIAN_MIRROR, by default
deb.debian.org); skips with the reason where any is missing. The bare root's packages are
cached in the build tree, so only the first run downloads them."""

import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import BINARY, Simulator  # noqa: E402

BUILD_DIR = os.path.dirname(os.path.abspath(BINARY))
MIRROR = os.environ.get("PDE_DEBIAN_MIRROR", "http://deb.debian.org/debian")
SUITE = "bookworm"
CACHE = os.path.join(BUILD_DIR, "package-test", SUITE + "-minbase.tgz")
UNIT_USER = "61234:61234"  # an unprivileged id that no account owns, as DynamicUser= gives
PASSWORD = "pkg-pw-51e0"
# lintian warnings that the package keeps on purpose (see docs/design.md, "The package").
KEPT_WARNINGS = {
    # The env file holds the Panorama password: root-only on purpose.
    "non-standard-file-perm",
    # The maintainer scripts reload and stop the unit themselves rather than through
    # debhelper, which a CPack package has no use for.
    "maintainer-script-calls-systemctl",
    # The changelog is the package's own, with no Debian bug to close.
    "initial-upload-closes-no-bugs",
}


def run(args, **kwargs):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=900, **kwargs)


def mount_namespace_refusal():
    """Why no private mount namespace can be made here, as `inside` needs, or None."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    done = run(["unshare", "--mount", "--propagation", "private", "--", "true"])
    if done.returncode != 0:
        said = done.stdout.strip().splitlines() or ["exit status %d" % done.returncode]
        return "cannot make a private mount namespace (%s)" % said[-1]
    return None


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (debootstrap and chroot)"
    refusal = mount_namespace_refusal()
    if refusal is not None:
        return refusal
    for tool in ("debootstrap", "cpack", "lintian", "chroot"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        return "no CPackConfig.cmake in " + BUILD_DIR
    try:
        urllib.request.urlopen("%s/dists/%s/Release" % (MIRROR, SUITE), timeout=15).close()
    except OSError as e:
        return "no Debian mirror reachable at %s (%s)" % (MIRROR, e)
    return None


SKIP = skip_reason()


@unittest.skipIf(SKIP, SKIP)
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-package-")
        cls.packages = {release: cls.build_package(release) for release in ("1", "2")}
        cls.root = os.path.join(cls.dir, "root")
        cls.bootstrap()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def build_package(cls, release):
        out = os.path.join(cls.dir, "release-" + release)
        done = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out,
                    "-D", "CPACK_DEBIAN_PACKAGE_RELEASE=" + release])
        if done.returncode != 0:
            raise AssertionError(done.stdout)
        (deb,) = [name for name in os.listdir(out) if name.endswith(".deb")]
        return os.path.join(out, deb)

    @classmethod
    def bootstrap(cls):
        if not os.path.exists(CACHE):
            os.makedirs(os.path.dirname(CACHE), exist_ok=True)
            partial = CACHE + ".partial"
            done = run(["debootstrap", "--variant=minbase", "--make-tarball=" + partial, SUITE,
                        os.path.join(cls.dir, "download"), MIRROR])
            if done.returncode != 0:
                cls.cannot_run("debootstrap could not download " + SUITE, done.stdout)
            os.replace(partial, CACHE)
        done = run(["debootstrap", "--variant=minbase", "--unpack-tarball=" + CACHE, SUITE,
                    cls.root, MIRROR])
        if done.returncode != 0:
            cls.cannot_run("debootstrap could not make a bare root here", done.stdout)
        shutil.copy("/etc/resolv.conf", os.path.join(cls.root, "etc", "resolv.conf"))

    @classmethod
    def cannot_run(cls, reason, output):
        """Skips where the machine cannot make a bare root (a container without mknod, a mirror
        that stops answering): that says nothing about the package."""
        shutil.rmtree(cls.dir, ignore_errors=True)
        raise unittest.SkipTest("%s: %s" % (reason, output.strip().splitlines()[-1:]))

    def inside(self, *command, user=None, env=None):
        """Runs a command in the bare root, with /proc mounted for it alone."""
        chroot = ["chroot"] + (["--userspec=" + user] if user else []) + [self.root]
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                       "DEBIAN_FRONTEND": "noninteractive"}
        environment.update(env or {})
        script = 'mount -t proc proc "$0/proc" && exec "$@"'
        return run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                    self.root, *chroot, "env", "-i",
                    *("%s=%s" % pair for pair in environment.items()), *command])

    def path(self, name):
        return os.path.join(self.root, name.lstrip("/"))

    def apt_install(self, deb):
        shutil.copy(deb, self.path("/root"))
        done = self.inside("apt-get", "install", "-y", "--no-install-recommends",
                           "/root/" + os.path.basename(deb))
        self.assertEqual(done.returncode, 0, done.stdout)
        return done.stdout

    def assertMode(self, name, mode, kind=stat.S_IFREG):
        info = os.stat(self.path(name))
        self.assertEqual((stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode),
                          info.st_uid, info.st_gid), (kind, mode, 0, 0), name)

    def test_lintian_finds_no_error_and_only_the_kept_warnings(self):
        done = run(["lintian", "--no-tag-display-limit", self.packages["1"]])
        tags = re.findall(r"(?m)^([EW]): panos-device-exporter[^:]*: (\S+)", done.stdout)
        self.assertEqual([tag for level, tag in tags if level == "E"], [], done.stdout)
        self.assertLessEqual({tag for level, tag in tags if level == "W"}, KEPT_WARNINGS,
                             done.stdout)

    def test_install_check_upgrade_and_purge(self):
        self.assertEqual(self.inside("apt-get", "update").returncode, 0)
        output = self.apt_install(self.packages["1"])
        # Nothing is enabled, and one line says so and what to do.
        self.assertEqual(len(re.findall(r"(?m)^panos-device-exporter is not enabled: .*--check",
                                        output)), 1, output)
        self.assertFalse(os.path.exists(self.path(
            "/etc/systemd/system/multi-user.target.wants/panos-device-exporter.service")))

        self.assertMode("/usr/bin/panos_device_exporter", 0o755)
        self.assertMode("/lib/systemd/system/panos-device-exporter.service", 0o644)
        self.assertMode("/etc/panos-device-exporter", 0o755, stat.S_IFDIR)
        self.assertMode("/etc/panos-device-exporter/env", 0o600)
        self.assertMode("/etc/panos-device-exporter/web.example.yml", 0o644)
        self.assertMode("/etc/panos-device-exporter/targets.example.yml", 0o644)
        for name in ("alerts.yml", "alerts_test.yml", "prometheus.example.yml",
                     "panos-fleet.json"):
            self.assertMode("/usr/share/panos-device-exporter/" + name, 0o644)
        self.assertMode("/usr/share/doc/panos-device-exporter/copyright", 0o644)
        conffiles = self.inside("dpkg-query", "-W", "-f=${Conffiles}", "panos-device-exporter")
        self.assertEqual(re.findall(r"(/etc/\S+) [0-9a-f]{32}", conffiles.stdout),
                         ["/etc/panos-device-exporter/env",
                          "/etc/panos-device-exporter/web.example.yml",
                          "/etc/panos-device-exporter/targets.example.yml"])
        with gzip.open(self.path("/usr/share/man/man8/panos_device_exporter.8.gz"), "rt") as f:
            manual = f.read()
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
                        "EXAMPLES"):
            self.assertIn(".SH " + section + "\n", manual)
        self.assertIn(".B 78\n", manual)

        done = self.inside("/usr/bin/panos_device_exporter", "--version", user=UNIT_USER)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRegex(done.stdout, r"^panos_device_exporter, version \d+\.\d+\.\d+\n")

        with Simulator(devices=5, password=PASSWORD) as sim:
            shutil.copy(sim.ca, self.path("/etc/panorama-ca.pem"))
            os.chmod(self.path("/etc/panorama-ca.pem"), 0o644)
            edited = self.edit_env(sim)
            done = self.inside("/usr/bin/panos_device_exporter", "--check", user=UNIT_USER,
                               env=self.env_settings())
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("Devices:   5 found", done.stdout)
        self.assertIn("Check passed", done.stdout)
        self.assertNotIn(PASSWORD, done.stdout)

        output = self.apt_install(self.packages["2"])
        self.assertNotIn("is not enabled", output)  # said once, at the first install
        version = self.inside("dpkg-query", "-W", "-f=${Version}", "panos-device-exporter")
        self.assertTrue(version.stdout.endswith("-2"), version.stdout)
        with open(self.path("/etc/panos-device-exporter/env")) as f:
            self.assertEqual(f.read(), edited)
        self.assertMode("/etc/panos-device-exporter/env", 0o600)

        done = self.inside("apt-get", "purge", "-y", "panos-device-exporter")
        self.assertEqual(done.returncode, 0, done.stdout)
        for name in ("/etc/panos-device-exporter", "/usr/bin/panos_device_exporter",
                     "/lib/systemd/system/panos-device-exporter.service",
                     "/usr/share/man/man8/panos_device_exporter.8.gz",
                     "/usr/share/panos-device-exporter", "/usr/share/doc/panos-device-exporter"):
            self.assertFalse(os.path.lexists(self.path(name)), name)

    def edit_env(self, sim):
        """Points the installed env file at the simulator, as an operator edits it."""
        name = self.path("/etc/panos-device-exporter/env")
        with open(name) as f:
            text = f.read()
        replacements = {"PANORAMA_HOST": sim.host, "PANORAMA_USERNAME": "admin",
                        "PANORAMA_PASSWORD": PASSWORD, "LOG_LEVEL": "warn"}
        for key, value in replacements.items():
            text, count = re.subn(r"(?m)^%s=.*$" % key, "%s='%s'" % (key, value), text)
            self.assertEqual(count, 1, key)
        text, count = re.subn(r"(?m)^#SSL_CERT_FILE=.*$",
                              "SSL_CERT_FILE=/etc/panorama-ca.pem", text)
        self.assertEqual(count, 1)
        with open(name, "w") as f:
            f.write(text)
        return text

    def env_settings(self):
        """The env file's assignments, read as systemd reads them for the unit (as root)."""
        settings = {}
        with open(self.path("/etc/panos-device-exporter/env")) as f:
            for line in f:
                match = re.match(r"^([A-Z_]+)=(['\"]?)(.*)\2$", line.rstrip("\n"))
                if match:
                    settings[match.group(1)] = match.group(3)
        return settings


if __name__ == "__main__":
    unittest.main()
