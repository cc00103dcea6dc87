"""How the tests are kept apart and counted: tests/run-isolated without the rights to make a
network namespace (ports reserved per run, on loopback), and tests/run-ctest's count of the
skipped test cases before CTest's closing lines."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import SOURCE_DIR  # noqa: E402

RUN_ISOLATED = os.path.join(SOURCE_DIR, "tests", "run-isolated")
RUN_CTEST = os.path.join(SOURCE_DIR, "tests", "run-ctest")
WITHOUT_NAMESPACES = ["capsh", "--drop=cap_sys_admin,cap_net_admin", "--"]

# Run under run-isolated: reports what it was given, whether every port of its block was free
# to bind and whether the block's lock was held (by this very command) while it ran, on
# standard output and on standard error, which must both reach the caller.
REPORT = textwrap.dedent("""\
    import fcntl, os, socket, sys
    first, count = int(os.environ["PDE_PORT"]), int(os.environ["PDE_PORT_COUNT"])
    free = True
    for port in range(first, first + count):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                free = False
    lock = os.path.join(sys.argv[1], "panos-device-exporter-test-ports", "%d.lock" % first)
    with open(lock) as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held = False
        except BlockingIOError:
            held = True
    print(os.environ["PDE_NETWORK"], first, count, free, held, flush=True)
    print("block", first, file=sys.stderr)
    sys.stdin.read()  # holds the block until every run has reported
    """)


def can_drop_capabilities():
    if shutil.which("capsh") is None:
        return False
    done = subprocess.run(WITHOUT_NAMESPACES + ["-c", "true"], capture_output=True)
    return done.returncode == 0


@unittest.skipUnless(can_drop_capabilities(), "capsh cannot drop capabilities here")
class RunIsolatedWithoutNamespaces(unittest.TestCase):
    def test_runs_side_by_side_get_free_blocks_of_their_own_below_the_ephemeral_range(self):
        locks = tempfile.mkdtemp(prefix="pde-locks-")
        self.addCleanup(shutil.rmtree, locks, True)
        env = dict(os.environ, TMPDIR=locks)
        runs = [subprocess.Popen(WITHOUT_NAMESPACES + ["-c", '"$0" "$@"', RUN_ISOLATED,
                                                       sys.executable, "-c", REPORT, locks],
                                 env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
                for _ in range(6)]
        for run in runs:
            self.addCleanup(run.kill)
        reports = []
        for run in runs:
            line = run.stdout.readline()
            if not line:
                self.fail("run-isolated did not run the command: " + run.stderr.read())
            network, first, count, free, held = line.split()
            reports.append((network, int(first), int(count), free, held))
        for run, (_, first, _, _, _) in zip(runs, reports):
            _, err = run.communicate("", timeout=60)
            self.assertEqual((run.returncode, err), (0, "block %d\n" % first))
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
        self.assertEqual({(network, count, free, held)
                          for network, _, count, free, held in reports},
                         {("loopback", 8, "True", "True")})
        ports = [port for _, first, count, _, _ in reports for port in range(first, first + count)]
        self.assertEqual(len(set(ports)), len(ports), reports)
        self.assertTrue(all(1024 <= port < ephemeral_low for port in ports), reports)


FAKE_CTEST = """#!/bin/sh
# Stands in for ctest: the lines of a run, its log, and the status of a failed test.
dir=.
while [ $# -gt 0 ]; do [ "$1" = --test-dir ] && dir=$2; shift; done
mkdir -p "$dir/Testing/Temporary"
cat >"$dir/Testing/Temporary/LastTest.log" <<'LOG'
0/3 Testing: WebConfigTest.AnUnreadableFileIsNamed
[ RUN      ] WebConfigTest.AnUnreadableFileIsNamed
../lib/webconfig/webconfig_test.cpp:153: Skipped
root reads files without permission
[  SKIPPED ] WebConfigTest.AnUnreadableFileIsNamed (4 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] WebConfigTest.AnUnreadableFileIsNamed
1/3 Testing: startup
test_default_port (__main__.Listener.test_default_port) ... skipped 'needs a namespace (9393)'
test_serving (__main__.Listener.test_serving) ... ok
2/3 Testing: endpoint_security
test_every_address (__main__.Listen.test_every_address) ... skipped 'needs a namespace (9393)'
test_hosts (__main__.HostForms.test_hosts) ...
  test_hosts (__main__.HostForms.test_hosts) (host='::1') ... skipped "the host's port 443"
3/3 Testing: debian_package
setUpClass (__main__.DebianPackage) ... skipped 'no mirror'
a log line that says the word skipped 'in passing'
LOG
echo "Test project $dir"
echo "3/3 Test #3: debian_package ....   Passed"
echo
echo "67% tests passed, 1 tests failed out of 3"
echo
echo "Total Test time (real) =   1.00 sec"
echo "Errors while running CTest" >&2
exit 8
"""


class RunCtestSummary(unittest.TestCase):
    def test_skipped_cases_are_counted_by_reason_before_ctests_closing_lines(self):
        directory = tempfile.mkdtemp(prefix="pde-ctest-")
        self.addCleanup(shutil.rmtree, directory, True)
        fake = os.path.join(directory, "ctest")
        with open(fake, "w") as f:
            f.write(FAKE_CTEST)
        os.chmod(fake, 0o755)
        env = dict(os.environ, PATH=directory + os.pathsep + os.environ["PATH"])
        done = subprocess.run([RUN_CTEST, "--test-dir", directory, "-j", "2"], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 8, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "Test project " + directory,
            "3/3 Test #3: debian_package ....   Passed",
            "",
            "Skipped test cases: 5",
            "  2 x needs a namespace (9393): endpoint_security, startup",
            "  1 x root reads files without permission: WebConfigTest.AnUnreadableFileIsNamed",
            "  1 x the host's port 443: endpoint_security",
            "  1 x no mirror: debian_package",
            "",
            "67% tests passed, 1 tests failed out of 3",
            "",
            "Total Test time (real) =   1.00 sec",
            "Errors while running CTest",
        ])


if __name__ == "__main__":
    unittest.main()
