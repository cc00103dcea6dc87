"""The OCI image and the Kubernetes files: the manifests and the scrape examples hold together
and keep their promises (non-root, read-only, probes on the health endpoints), and where podman
runs, the image that scripts/image builds serves the simulated Panorama, stops at once on
`podman stop`, and `podman kube play` of the manifests serves the devices."""

import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.request

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import BINARY, IN_NAMESPACE, PORT, SOURCE_DIR, Simulator, wait_for  # noqa: E402

KUBERNETES = os.path.join(SOURCE_DIR, "deploy", "kubernetes")
IMAGE_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "image")
NAME = "panos-device-exporter"
USER = "65532:65532"
IMAGE_BOUND = 40 * 1000 * 1000


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


def load(name):
    with open(os.path.join(KUBERNETES, name)) as f:
        return list(yaml.safe_load_all(f))


def by_kind(documents):
    return {document["kind"]: document for document in documents}


def run(args, timeout=300, **kwargs):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def get(path, timeout=30):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (PORT, path),
                                    timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except OSError as failure:
        return None, str(failure)


def devices_in(text):
    return len(re.findall(r"(?m)^panos_device_online\{", text))


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exporter = by_kind(load("exporter.yml"))
        cls.operator = by_kind(load("prometheus-operator.yml"))
        cls.deployment = cls.exporter["Deployment"]
        cls.pod = cls.deployment["spec"]["template"]["spec"]
        (cls.container,) = cls.pod["containers"]
        cls.targets = yaml.safe_load(cls.exporter["ConfigMap"]["data"]["targets.yml"])["targets"]

    def mount_of(self, volume_kind, source_key, name):
        """Where the volume of `volume_kind` (configMap, secret) naming `name` is mounted."""
        (volume,) = [v for v in self.pod["volumes"]
                     if v.get(volume_kind, {}).get(source_key) == name]
        (mount,) = [m for m in self.container["volumeMounts"] if m["name"] == volume["name"]]
        self.assertTrue(mount["readOnly"])
        return mount["mountPath"]

    def test_the_exporter_runs_unprivileged_on_a_read_only_root(self):
        pod, container = self.pod["securityContext"], self.container["securityContext"]
        self.assertTrue(pod["runAsNonRoot"])
        self.assertEqual("%d:%d" % (pod["runAsUser"], pod["runAsGroup"]), USER)
        self.assertTrue(container["readOnlyRootFilesystem"])
        self.assertFalse(container["allowPrivilegeEscalation"])
        self.assertEqual(container["capabilities"]["drop"], ["ALL"])
        self.assertFalse(self.pod["automountServiceAccountToken"])
        self.assertEqual(self.container["image"], "localhost/%s:%s" % (NAME, project_version()))
        resources = self.container["resources"]
        for kind in ("requests", "limits"):
            self.assertEqual(set(resources[kind]), {"cpu", "memory"}, kind)

    def test_probes_ask_the_health_endpoints_on_the_served_port(self):
        (port,) = self.container["ports"]
        self.assertEqual(port["containerPort"], 9393)
        for probe, path in (("livenessProbe", "/-/healthy"), ("readinessProbe", "/-/ready")):
            with self.subTest(probe=probe):
                self.assertEqual(self.container[probe]["httpGet"],
                                 {"path": path, "port": port["name"]})
        service = self.exporter["Service"]["spec"]
        labels = self.deployment["spec"]["template"]["metadata"]["labels"]
        self.assertEqual(self.deployment["spec"]["selector"]["matchLabels"], service["selector"])
        self.assertLessEqual(service["selector"].items(), labels.items())
        (served,) = service["ports"]
        self.assertEqual((served["port"], served["targetPort"]), (9393, port["name"]))

    def test_targets_come_from_the_config_map_and_passwords_from_the_secret(self):
        env = {e["name"]: e["value"] for e in self.container["env"]}
        config_map = self.exporter["ConfigMap"]
        directory = self.mount_of("configMap", "name", config_map["metadata"]["name"])
        (key,) = config_map["data"]
        self.assertEqual(env["TARGETS_FILE"], os.path.join(directory, key))
        secret = self.exporter["Secret"]
        passwords = self.mount_of("secret", "secretName", secret["metadata"]["name"])
        self.assertEqual({os.path.join(passwords, k) for k in secret["stringData"]},
                         {t["password_file"] for t in self.targets})

    def test_the_targets_file_is_one_the_exporter_accepts(self):
        with tempfile.TemporaryDirectory() as directory:
            passwords = {}
            for target in self.targets:
                passwords[target["password_file"]] = os.path.join(directory, target["name"])
                with open(passwords[target["password_file"]], "w") as f:
                    f.write("secret\n")
                os.chmod(passwords[target["password_file"]], 0o600)
            text = self.exporter["ConfigMap"]["data"]["targets.yml"]
            for inside, outside in passwords.items():
                text = text.replace(inside, outside)
            targets = os.path.join(directory, "targets.yml")
            with open(targets, "w") as f:
                f.write(text)
            # Only a file that the start accepts gets as far as asking its (unreachable) hosts.
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TARGETS_FILE": targets,
                   "LOG_LEVEL": "error"}
            done = run([os.path.abspath(BINARY), "--check"], env=env, cwd=directory, timeout=120)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            self.assertEqual(len(re.findall(r"(?m)^Target \S+ \(", done.stdout)),
                             len(self.targets), done.stdout)

    def test_operator_resources_scrape_the_service_and_each_target(self):
        service = self.exporter["Service"]
        monitor = self.operator["ServiceMonitor"]["spec"]
        self.assertEqual(monitor["selector"]["matchLabels"].items()
                         - service["metadata"]["labels"].items(), set())
        (endpoint,) = monitor["endpoints"]
        self.assertEqual((endpoint["port"], endpoint["path"]),
                         (service["spec"]["ports"][0]["name"], "/metrics"))
        self.assertIn({"targetLabel": "exporter", "replacement": "panos"}, endpoint["relabelings"])
        probe = self.operator["Probe"]["spec"]
        self.assertEqual(probe["prober"], {"url": "%s.monitoring.svc:9393" % NAME,
                                           "path": "/probe"})
        static = probe["targets"]["staticConfig"]
        self.assertEqual(static["static"], [t["name"] for t in self.targets])
        self.assertEqual(static["labels"], {"exporter": "panos"})
        for spec in (endpoint, probe):
            self.assertLess(int(spec["scrapeTimeout"][:-1]), int(spec["interval"][:-1]))

    def test_kubernetes_sd_example_passes_promtool_and_probes_each_target(self):
        with open(os.path.join(KUBERNETES, "prometheus-kubernetes-sd.yml")) as f:
            config = yaml.safe_load(f)
        jobs = {job["job_name"]: job for job in config["scrape_configs"]}
        own, probe = jobs["panos-exporter"], jobs["panos-probe"]
        self.assertEqual(own["kubernetes_sd_configs"][0]["role"], "endpoints")
        self.assertIn({"source_labels": ["__meta_kubernetes_service_label_app_kubernetes_io_name"],
                       "regex": NAME, "action": "keep"}, own["relabel_configs"])
        self.assertEqual(probe["static_configs"][0]["targets"], [t["name"] for t in self.targets])
        for job in jobs.values():
            labels = [r for r in job["relabel_configs"] if r.get("target_label") == "exporter"]
            static = [c.get("labels", {}) for c in job.get("static_configs", [])]
            self.assertTrue(labels or all(s.get("exporter") == "panos" for s in static),
                            job["job_name"])
        # Debian's promtool is built without Kubernetes discovery: it checks the rest, with the
        # discovery in the form it knows.
        checked = copy.deepcopy(config)
        for job in checked["scrape_configs"]:
            if job.pop("kubernetes_sd_configs", None):
                job["static_configs"] = [{"targets": ["pod:9393"]}]
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            yaml.safe_dump(checked, f)
            f.flush()
            done = run(["promtool", "check", "config", f.name])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


def podman_reason():
    for tool in ("podman", "buildah"):
        if shutil.which(tool) is None:
            return tool + " is not installed (scripts/install-deps)"
    if not IN_NAMESPACE:
        return "podman needs root and a network namespace of the test's own here"
    if run(["ldd", BINARY]).stdout.count("san.so"):
        return "a sanitizer build: the image holds a release binary"
    return None


@unittest.skipIf(podman_reason(), podman_reason())
class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pde-image-")
        # crun fails on machines like this one, and podman's default limits exceed what
        # conmon may grant: runc, with the limits of this process.
        nofile = os.sysconf("SC_OPEN_MAX")
        with open("/proc/self/limits") as f:
            nproc = int(re.search(r"Max processes +\S+ +(\d+|unlimited)", f.read()).group(1)
                        .replace("unlimited", "32768"))
        conf = os.path.join(cls.dir, "containers.conf")
        with open(conf, "w") as f:
            f.write('[containers]\ndefault_ulimits = ["nofile=%d:%d", "nproc=%d:%d"]\n'
                    '[engine]\nruntime = "runc"\n' % (nofile, nofile, min(nproc, 32768),
                                                      min(nproc, 32768)))
        cls.env = dict(os.environ, CONTAINERS_CONF=conf)
        cls.archive = os.path.join(cls.dir, "image.tar")
        started = time.monotonic()
        done = run([IMAGE_SCRIPT, "--binary", os.path.abspath(BINARY), "--oci-archive",
                    cls.archive], env=cls.env)
        cls.build_seconds = time.monotonic() - started
        cls.built = done
        cls.image = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
        cls.sim = Simulator(devices=3)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def sim_ca(self):
        with open(self.sim.ca) as f:
            return f.read()

    def podman(self, *args, timeout=120):
        return run(["podman", *args], env=self.env, timeout=timeout)

    def setUp(self):
        self.assertEqual(self.built.returncode, 0, self.built.stdout + self.built.stderr)
        self.assertEqual(self.image, "localhost/%s:%s" % (NAME, project_version()))

    def test_image_is_small_unprivileged_and_described(self):
        done = self.podman("image", "inspect", self.image)
        self.assertEqual(done.returncode, 0, done.stderr)
        (image,) = json.loads(done.stdout)
        print("image: %.1f MB, built in %.1f s" % (image["Size"] / 1e6, self.build_seconds))
        self.assertLess(image["Size"], IMAGE_BOUND)
        config = image["Config"]
        self.assertEqual(config["User"], USER)
        self.assertEqual(config["Entrypoint"], ["/usr/bin/panos_device_exporter"])
        self.assertIn("9393/tcp", config["ExposedPorts"])
        self.assertTrue(any(e.startswith("PATH=/") for e in config["Env"]), config["Env"])
        version = run([BINARY, "--version"]).stdout
        revision = re.search(r"revision: (\S+)", version).group(1)
        labels = config["Labels"]
        self.assertEqual(labels["org.opencontainers.image.version"], project_version())
        self.assertEqual(labels["org.opencontainers.image.revision"], revision)

    def test_oci_archive_holds_the_binary_its_libraries_and_no_shell(self):
        with tarfile.open(self.archive) as archive:
            index = json.load(archive.extractfile("index.json"))
            digest = index["manifests"][0]["digest"].split(":")[1]
            manifest = json.load(archive.extractfile("blobs/sha256/" + digest))
            self.assertEqual(
                manifest["annotations"]["org.opencontainers.image.version"], project_version())
            names, bundle = set(), b""
            for layer in manifest["layers"]:
                blob = archive.extractfile("blobs/sha256/" + layer["digest"].split(":")[1])
                with tarfile.open(fileobj=blob, mode="r:*") as files:
                    for member in files.getmembers():
                        names.add(member.name.lstrip("./"))
                        if member.name.lstrip("./") == "etc/ssl/certs/ca-certificates.crt":
                            bundle = files.extractfile(member).read()
        # Debian's roots, whole certificates one after the other.
        self.assertGreater(bundle.count(b"-----BEGIN CERTIFICATE-----\n"), 100)
        self.assertEqual(bundle.count(b"-----BEGIN CERTIFICATE-----"),
                         bundle.count(b"-----END CERTIFICATE-----\n"))
        for wanted in ("usr/bin/panos_device_exporter", "etc/ssl/certs/ca-certificates.crt",
                       "etc/passwd", "var/lib/dpkg/status.d/libc6",
                       "var/lib/dpkg/status.d/libcurl4", "usr/share/doc/libcurl4/copyright"):
            self.assertIn(wanted, names)
        for absent in ("bin/sh", "usr/bin/sh", "usr/bin/dpkg", "usr/bin/apt"):
            self.assertNotIn(absent, names)

    def test_runs_against_the_simulator_and_stops_at_once(self):
        name = "pde-test-%d" % os.getpid()
        self.addCleanup(self.podman, "rm", "-f", name)
        done = self.podman(
            "run", "-d", "--name", name, "--network", "host", "--read-only", "--cap-drop", "ALL",
            "--security-opt", "no-new-privileges", "-v", "%s:/ca.pem:ro" % self.sim.ca,
            *sum((["-e", "%s=%s" % kv] for kv in self.sim.env(SSL_CERT_FILE="/ca.pem").items()),
                 []),
            self.image)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(wait_for(lambda: get("/-/ready", 1)[0] == 200, 30),
                        self.podman("logs", name).stdout)
        self.assertEqual(get("/-/healthy"), (200, "Healthy.\n"))
        status, text = get("/metrics")
        self.assertEqual((status, devices_in(text)), (200, 3), text)

        started = time.monotonic()
        done = self.podman("stop", "--time", "10", name)
        elapsed = time.monotonic() - started
        self.assertEqual(done.returncode, 0, done.stderr)
        print("podman stop: %.2f s" % elapsed)
        self.assertLess(elapsed, 2.0)
        state = json.loads(self.podman("inspect", name).stdout)[0]["State"]
        self.assertEqual(state["ExitCode"], 0)
        self.assertIn("Received SIGTERM: stopping", self.podman("logs", name).stdout)

    def test_kube_play_of_the_manifests_serves_the_devices(self):
        documents = by_kind(load("exporter.yml"))
        suffix = "-test-%d" % os.getpid()
        config_map, secret = documents["ConfigMap"], documents["Secret"]
        deployment = documents["Deployment"]
        pod = deployment["spec"]["template"]["spec"]
        (container,) = pod["containers"]
        mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
        volumes = {v["name"]: v for v in pod["volumes"]}
        (targets_volume,) = [n for n, v in volumes.items() if "configMap" in v]
        (passwords_volume,) = [n for n, v in volumes.items() if "secret" in v]
        # One target, the simulator, with its CA beside the targets file.
        config_map["data"] = {
            "targets.yml": "targets:\n  - name: sim\n    host: %s\n    username: admin\n"
                           "    password_file: %s/sim\n    ca_file: %s/ca.pem\n"
                           % (self.sim.host, mounts[passwords_volume], mounts[targets_volume]),
            "ca.pem": self.sim_ca()}
        # podman 4.3 mishandles Secret volumes (it ignores stringData, writes data still in
        # base64 and fails on a volume that does not say whether it is optional): the password
        # comes from a ConfigMap mounted in the Secret's place, which the Manifests tests check.
        passwords = {"apiVersion": "v1", "kind": "ConfigMap",
                     "metadata": {"name": secret["metadata"]["name"]}, "data": {"sim": "admin"}}
        volumes[passwords_volume] = {"name": passwords_volume,
                                     "configMap": {"name": passwords["metadata"]["name"]}}
        pod["volumes"] = list(volumes.values())
        # The pod on the test's own network, where the simulator is: podman maps no ports
        # there, and runs no probes.
        pod["hostNetwork"] = True
        container.pop("ports")
        container.pop("livenessProbe")
        container.pop("readinessProbe")
        container["image"] = self.image
        for document in (config_map, passwords, deployment):
            document["metadata"]["name"] += suffix
        for name, document in ((targets_volume, config_map), (passwords_volume, passwords)):
            volumes[name]["configMap"]["name"] = document["metadata"]["name"]
        play_file = os.path.join(self.dir, "play.yml")
        with open(play_file, "w") as f:
            yaml.safe_dump_all([config_map, passwords, deployment], f)
        self.addCleanup(self.podman, "kube", "play", "--down", play_file)
        done = self.podman("kube", "play", play_file)
        self.assertEqual(done.returncode, 0, done.stderr)

        def logs():
            return self.podman("pod", "logs", deployment["metadata"]["name"] + "-pod-0").stdout

        self.assertTrue(wait_for(lambda: get("/-/ready", 1)[0] == 200, 30), logs())
        status, text = get("/probe?target=sim")
        self.assertEqual((status, devices_in(text)), (200, 3), logs())


if __name__ == "__main__":
    unittest.main()
