"""A real Prometheus server on loopback that scrapes the exporter, for end-to-end tests.

Prometheus runs with a generated configuration (one scrape job, optional rule files) and a
temporary storage directory; `query`, `targets`, `rules` and `alerts` read its HTTP API.
`ScrapeRecorder` sits between Prometheus and the exporter when a test needs to see the
headers of each scrape and to count scrapes exactly.
"""

import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request

from harness import PORT, Output, wait_for

PROMETHEUS = os.environ.get("PDE_PROMETHEUS", shutil.which("prometheus") or "/usr/bin/prometheus")
JOB = "panos"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrometheusError(AssertionError):
    pass


class Prometheus:
    """One Prometheus server; stop() (or leaving the with-block) ends it and removes its files.

    `target` is host:port of the scrape job "panos", whose targets carry the label
    exporter="panos" that the alerting rules select; `scrape_settings` go into its scrape
    configuration as they are (scheme, tls_config, basic_auth). `extra_jobs` are further (job
    name, target) pairs, as on a shared Prometheus; a target of None is this Prometheus itself.
    The configuration is written as JSON, which Prometheus reads as YAML. `config_text`, when
    given, is the whole configuration instead, as it stands; `data_dir` a storage directory
    that already holds data (it is left in place at stop).
    """

    def __init__(self, target="127.0.0.1:%d" % PORT, scrape_interval="1s",
                 scrape_timeout="1s", evaluation_interval="1s", rule_files=(),
                 extra_flags=(), port=None, scrape_settings=None, extra_jobs=(),
                 config_text=None, data_dir=None):
        self.dir = tempfile.mkdtemp(prefix="pde-prom-")
        self.port = port or free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        config = {
            "global": {"scrape_interval": scrape_interval, "scrape_timeout": scrape_timeout,
                       "evaluation_interval": evaluation_interval},
            "rule_files": [os.path.abspath(path) for path in rule_files],
            "scrape_configs": [dict({"job_name": JOB, "static_configs": [
                {"targets": [target], "labels": {"exporter": "panos"}}]},
                                    **(scrape_settings or {}))] + [
                {"job_name": job, "static_configs": [
                    {"targets": [other or "127.0.0.1:%d" % self.port]}]}
                for job, other in extra_jobs],
        }
        config_file = os.path.join(self.dir, "prometheus.yml")
        with open(config_file, "w") as f:
            if config_text is None:
                json.dump(config, f, indent=2)
            else:
                f.write(config_text)
        args = [PROMETHEUS, "--config.file=" + config_file,
                "--storage.tsdb.path=" + (data_dir or os.path.join(self.dir, "data")),
                "--web.listen-address=127.0.0.1:%d" % self.port,
                "--log.level=warn"] + list(extra_flags)
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.stdout = Output(self.proc.stdout)
        self.stderr = Output(self.proc.stderr)

    def _fail(self, what):
        raise PrometheusError("%s\nprometheus stderr:\n%s" % (what, self.stderr.text()))

    def _ready(self):
        try:
            with urllib.request.urlopen(self.url + "/-/ready", timeout=2) as resp:
                return resp.status == 200
        except OSError:
            return False

    def wait_ready(self, timeout=60.0):
        if not wait_for(lambda: self.proc.poll() is not None or self._ready(), timeout, 0.2):
            self._fail("prometheus not ready after %ss" % timeout)
        if self.proc.poll() is not None:
            self._fail("prometheus exited with status %d" % self.proc.returncode)
        return self

    def api(self, path, **params):
        """The `data` of a successful API answer; raises on an error answer."""
        url = self.url + path
        if params:
            url += "?" + urllib.parse.urlencode(params)
        try:
            with urllib.request.urlopen(url, timeout=30) as resp:
                answer = json.load(resp)
        except urllib.error.HTTPError as e:
            answer = json.load(e)
        if answer.get("status") != "success":
            raise PrometheusError("%s: %s" % (url, answer))
        return answer["data"]

    def query(self, promql):
        """Instant query at the current time: the list of result series (vector results)."""
        data = self.api("/api/v1/query", query=promql)
        if data["resultType"] == "scalar":
            return [{"metric": {}, "value": data["result"]}]
        return data["result"]

    def targets(self):
        return self.api("/api/v1/targets", state="active")["activeTargets"]

    def dropped_targets(self):
        return self.api("/api/v1/targets", state="dropped")["droppedTargets"]

    def rules(self):
        return self.api("/api/v1/rules")["groups"]

    def alerts(self):
        return self.api("/api/v1/alerts")["alerts"]

    def wait_scraped(self, scrapes=3, timeout=90.0):
        """Waits until the job's target is up and Prometheus holds at least `scrapes` samples
        of its `up` series; returns the target."""
        state = {}

        def done():
            targets = [t for t in self.targets() if t["labels"].get("job") == JOB]
            if not targets:
                return False
            state["target"] = targets[0]
            if targets[0]["health"] != "up":
                return False
            stored = self.query('count_over_time(up{job="%s"}[1h])' % JOB)
            return bool(stored) and float(stored[0]["value"][1]) >= scrapes

        if not wait_for(done, timeout, 0.25):
            self._fail("target not scraped %d times: %s" % (scrapes, state.get("target")))
        return state["target"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.stdout.join()
        self.stderr.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ScrapeRecorder:
    """An HTTP relay on 127.0.0.1 that forwards each request to the exporter and records the
    request's Accept and Accept-Encoding and the answer's status, Content-Type and
    Content-Encoding. The body passes through untouched (still compressed).

    `held()` lets the in-flight scrapes finish and keeps new ones waiting, so that a test can
    compare the number of scrapes with what the exporter did meanwhile.
    """

    def __init__(self, upstream_port=PORT):
        self.upstream_port = upstream_port
        self.records = []
        self._active = 0
        self._open = True
        self._cond = threading.Condition()
        recorder = self

        class Relay(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                recorder._relay(self)

            def log_message(self, format, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.address = "127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _relay(self, handler):
        with self._cond:
            self._cond.wait_for(lambda: self._open)
            self._active += 1
        try:
            forwarded = {name: handler.headers[name] for name in
                         ("Accept", "Accept-Encoding", "User-Agent") if handler.headers[name]}
            upstream = http.client.HTTPConnection("127.0.0.1", self.upstream_port, timeout=60)
            try:
                upstream.request("GET", handler.path, headers=forwarded)
                resp = upstream.getresponse()
                body = resp.read()
            except (OSError, http.client.HTTPException) as e:
                handler.send_error(502, "exporter: %r" % e)
                return
            finally:
                upstream.close()
            # Recorded before relaying: the exporter has served this scrape even when
            # Prometheus has given up waiting for it.
            with self._cond:
                self.records.append({
                    "accept": handler.headers["Accept"],
                    "accept_encoding": handler.headers["Accept-Encoding"],
                    "status": resp.status,
                    "content_type": resp.getheader("Content-Type"),
                    "content_encoding": resp.getheader("Content-Encoding")})
            handler.send_response(resp.status)
            for name in ("Content-Type", "Content-Encoding"):
                if resp.getheader(name):
                    handler.send_header(name, resp.getheader(name))
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
        finally:
            with self._cond:
                self._active -= 1
                self._cond.notify_all()

    def held(self):
        """Context manager: on entry no scrape is in flight and none starts until exit; the
        records are complete for every scrape the exporter has answered through this relay."""
        recorder = self

        class Hold:
            def __enter__(self):
                with recorder._cond:
                    recorder._open = False
                    if not recorder._cond.wait_for(lambda: recorder._active == 0, 120):
                        recorder._open = True
                        recorder._cond.notify_all()
                        raise AssertionError("a relayed scrape did not finish")
                    return list(recorder.records)

            def __exit__(self, *exc):
                with recorder._cond:
                    recorder._open = True
                    recorder._cond.notify_all()

        return Hold()

    def stop(self):
        with self._cond:
            self._open = True
            self._cond.notify_all()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
