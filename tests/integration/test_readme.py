"""The README's YAML blocks hold as written: Prometheus configurations pass promtool, the
targets file passes the exporter's --check, and the hashmod example splits its names between
both shards of a real Prometheus, the way the README says it does."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import BINARY, SOURCE_DIR, wait_for  # noqa: E402
from prometheus import Prometheus  # noqa: E402

README = os.path.join(SOURCE_DIR, "README.md")
PROBE_JOB = "panos-probe"


def yaml_blocks(text):
    return re.findall(r"^```yaml\n(.*?)^```$", text, re.S | re.M)


def kind_of(block):
    """What a block of the README is: a Prometheus configuration, relabelling steps to add to
    the configuration before it, or a targets file of the exporter."""
    if block.startswith("scrape_configs:") or block.startswith("global:"):
        return "config"
    if block.startswith("targets:"):
        return "targets"
    if re.match(r" +- source_labels:", block):
        return "relabelling"
    if block.startswith("groups:"):
        return "rules"
    return None


def with_relabelling(config, steps):
    """The configuration with `steps` appended to the relabel_configs of its only job."""
    head, sep, tail = config.partition("    relabel_configs:\n")
    assert sep and "job_name" not in tail, "one job with relabel_configs, last: " + config
    return head + sep + tail.rstrip("\n") + "\n" + steps


def run(args, **kwargs):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120, **kwargs)


class ReadmeYaml(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(README) as f:
            cls.text = f.read()
        cls.blocks = yaml_blocks(cls.text)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pde-readme-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def prometheus_files(self):
        """(kind, text) of every Prometheus file the README shows, relabelling steps merged into
        the configuration they extend."""
        files, last_config = [], None
        for block in self.blocks:
            kind = kind_of(block)
            self.assertIsNotNone(kind, "a YAML block of unknown kind:\n" + block)
            if kind == "relabelling":
                self.assertIsNotNone(last_config, block)
                files.append(("config", with_relabelling(last_config, block)))
            elif kind in ("config", "rules"):
                files.append((kind, block))
                last_config = block if kind == "config" else last_config
        return files

    def test_prometheus_blocks_pass_promtool(self):
        files = self.prometheus_files()
        self.assertGreaterEqual(len(files), 3)
        for index, (kind, text) in enumerate(files):
            with self.subTest(block=index, kind=kind):
                path = self.write("block%d.yml" % index, text)
                result = run(["promtool", "check", kind, path])
                self.assertEqual(result.returncode, 0, result.stdout + text)
                self.assertIn("SUCCESS", result.stdout)

    def test_targets_file_passes_the_exporters_check(self):
        (block,) = [b for b in self.blocks if kind_of(b) == "targets"]
        # The files it names, under a directory of the test's own.
        etc = "/etc/panos-device-exporter/"
        self.assertIn(etc, block)
        for name in set(re.findall(re.escape(etc) + r"([\w.-]+)", block)):
            self.write(name, "secret\n")
        targets = self.write("targets.yml", block.replace(etc, self.dir + "/"))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TARGETS_FILE": targets,
               "LOG_LEVEL": "error"}
        result = run([os.path.abspath(BINARY), "--check"], env=env, cwd=self.dir)
        # The file is accepted whole; its example hosts cannot be reached from here, so each
        # target's line says so and the status is that of an unreachable Panorama.
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertRegex(result.stdout, r"Targets: +\d+ in ")
        # A broken copy is refused, so the check above has something to refuse.
        broken = self.write("broken.yml", block.replace(etc, self.dir + "/").replace(
            "username:", "user_name:"))
        result = run([os.path.abspath(BINARY), "--check"], env=dict(env, TARGETS_FILE=broken),
                     cwd=self.dir)
        self.assertEqual(result.returncode, 78, result.stdout)

    def test_hashmod_example_puts_names_on_both_shards(self):
        files = self.prometheus_files()
        sharded = [text for kind, text in files if "action: hashmod" in text]
        self.assertEqual(len(sharded), 1)
        config = sharded[0]
        names = set(re.findall(r'"([\w.-]+)"', re.search(r"targets: \[(.*?)\]", config).group(1)))
        self.assertGreaterEqual(len(names), 2)
        # The README names the ones that fall on shard 0.
        said_zero = set(re.findall(r"`([\w.-]+)` falls on 0", self.text.replace("\n", " ")))
        self.assertTrue(said_zero)
        kept = []
        for shard in (0, 1):
            text = config.replace('regex: "0"', 'regex: "%d"' % shard)
            self.assertIn('regex: "%d"' % shard, text)
            prom = Prometheus(config_text=text)
            self.addCleanup(prom.stop)
            prom.wait_ready()

            def seen():
                active = {t["labels"]["instance"] for t in prom.targets()
                          if t["labels"]["job"] == PROBE_JOB}
                dropped = [t for t in prom.dropped_targets()
                           if t["discoveredLabels"]["job"] == PROBE_JOB]
                return active, len(dropped)

            # Every name is either kept or dropped once discovery has run.
            self.assertTrue(wait_for(lambda: len(seen()[0]) + seen()[1] == len(names), 30, 0.2),
                            seen())
            kept.append(seen()[0])
        self.assertTrue(kept[0] and kept[1], kept)
        self.assertEqual(kept[0] & kept[1], set())
        self.assertEqual(kept[0] | kept[1], names)
        self.assertEqual(kept[0], said_zero)


if __name__ == "__main__":
    unittest.main()
