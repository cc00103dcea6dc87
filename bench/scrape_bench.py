#!/usr/bin/env python3
"""Whole-process scrape benchmark: the exporter binary against the simulated Panorama serving
pre-built answers for a large fleet (--static), scraped in a row and by concurrent scrapers,
as text, text with gzip and delimited protobuf with gzip (what Prometheus with native
histograms asks for). The scrapes in a row run in rounds of the three kinds back to back; the
ratios between the kinds, and of text to the floor, are the medians of the rounds' ratios.

For the exporter process alone it reports CPU per scrape (utime + stime), median and p99
latency (and the median time to the response head, which the gathering dominates), cores in
use, peak resident memory per phase (VmHWM, reset through clear_refs where the kernel allows,
else VmRSS sampled), resident and private (RssAnon) memory at idle, and the body size. Beside
these it measures the floor in the same run with expat_floor: a bare expat pass over both
answers, and for information gzip of the text body at the exporter's settings and at igzip
level 3, the size zlib level 6 gives that body, and inflating the gzipped answers with zlib (as
libcurl does) and with igzip.

Run it through tests/run-isolated, which gives the exporter a port of its own;
scripts/bench does. Standard library only, with the test harness's
helpers.
"""

import argparse
import json
import math
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from harness import IN_NAMESPACE, PORT, SIM_SCRIPT, port_open, wait_for  # noqa: E402
KEY = "bench-key"
INVENTORY_CMD = "<show><devices><all></all></devices></show>"
# The kinds of scrape compared: (label, gzip, delimited protobuf).
KINDS = (("text", False, False), ("text+gzip", True, False), ("protobuf+gzip", True, True))
HEALTH_CMD = "<show><monitoring><health><device><all></all></device></health></monitoring></show>"
# What Prometheus with native histograms asks for first.
PROTOBUF_ACCEPT = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
# Peak resident memory of the benchmark and private memory after start: the figures before
# the encoders were reworked (44 MB, 2.1 MB), plus the headroom allowed on the peak.
PEAK_LIMIT_MB = 44 + 10
PRIVATE_LIMIT_MB = 2.1
# Peak resident memory of the concurrent gzip phases over that of the concurrent text phase.
GZIP_PEAK_ALLOWANCE_MB = 5
# The exporter's gzip body over the one zlib level 6 makes of the same text.
GZIP_SIZE_LIMIT = 1.35


def cpu_times(pid):
    """(utime, stime) of the whole process (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLOCK_TICKS, int(fields[12]) / CLOCK_TICKS


def cpu_seconds(pid):
    return sum(cpu_times(pid))


def machine_ticks():
    """(busy, total) clock ticks of all cores, from /proc/stat."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]  # idle and iowait
    return sum(values) - idle, sum(values)


def thread_cpu_seconds(pid):
    """utime + stime of each live thread, by thread id."""
    seconds = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # the thread has ended
        seconds[tid] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return seconds


def memory_kb(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def reset_peak(pid):
    """Resets VmHWM to the current RSS; False where the kernel does not support it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        return False
    return memory_kb(pid, "VmHWM") <= memory_kb(pid, "VmRSS") + PAGE_KB


class RssSampler:
    """Samples VmRSS every few milliseconds where VmHWM cannot be reset."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = memory_kb(pid, "VmRSS")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.002):
            self.peak = max(self.peak, memory_kb(self.pid, "VmRSS"))

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


class ScrapeClient:
    """One keep-alive connection to /metrics that reads responses with little work of its own,
    so that the client costs the shared cores as little as possible."""

    def __init__(self, port=PORT):
        self.port = port
        self.sock = None
        self.buf = bytearray()
        self.pos = 0
        self.scratch = memoryview(bytearray(1 << 20))

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def scrape(self, use_gzip, keep_body=False, protobuf=False):
        """(time to the response head, total time, body bytes, body or None) in seconds."""
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=120)
            self.buf, self.pos = bytearray(), 0
        head = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n"
        if use_gzip:
            head += "Accept-Encoding: gzip\r\n"
        if protobuf:
            head += "Accept: %s\r\n" % PROTOBUF_ACCEPT
        start = time.perf_counter()
        self.sock.sendall((head + "\r\n").encode())
        status_line = self._line()
        headers = {}
        while True:
            line = self._line()
            if not line:
                break
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode()
        first = time.perf_counter() - start
        status = int(status_line.split()[1])
        if status != 200:
            raise AssertionError("scrape answered %s" % status_line.decode(errors="replace"))
        if use_gzip != (headers.get("content-encoding") == "gzip"):
            raise AssertionError("unexpected Content-Encoding %r" % headers.get("content-encoding"))
        if protobuf != headers.get("content-type", "").startswith("application/vnd.google"):
            raise AssertionError("unexpected Content-Type %r" % headers.get("content-type"))
        kept = [] if keep_body else None
        if headers.get("transfer-encoding", "").lower() == "chunked":
            size = 0
            while True:
                chunk = int(self._line().split(b";")[0], 16)
                if chunk == 0:
                    while self._line():  # trailer section
                        pass
                    break
                self._take(chunk, kept)
                self._take(2, None)
                size += chunk
        else:
            size = int(headers["content-length"])
            self._take(size, kept)
        total = time.perf_counter() - start
        if headers.get("connection", "").lower() == "close":
            self.close()
        return first, total, size, (b"".join(kept) if keep_body else None)

    def _recv(self):
        if self.pos:
            del self.buf[:self.pos]
            self.pos = 0
        n = self.sock.recv_into(self.scratch)
        if n == 0:
            raise ConnectionError("the exporter closed the connection")
        self.buf += self.scratch[:n]

    def _line(self):
        while True:
            end = self.buf.find(b"\r\n", self.pos)
            if end >= 0:
                line = bytes(self.buf[self.pos:end])
                self.pos = end + 2
                return line
            self._recv()

    def _take(self, n, kept):
        available = min(n, len(self.buf) - self.pos)
        if kept is not None:
            kept.append(bytes(self.buf[self.pos:self.pos + available]))
        self.pos += available
        n -= available
        while n > 0:
            got = self.sock.recv_into(self.scratch, min(n, len(self.scratch)))
            if got == 0:
                raise ConnectionError("the exporter closed the connection")
            if kept is not None:
                kept.append(bytes(self.scratch[:got]))
            n -= got


def percentile(values, fraction):
    """Nearest rank."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


class Bench:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="pde-bench-")
        self.sim = None
        self.exporter = None

    def close(self):
        for proc in (self.exporter, self.sim):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_simulator(self):
        ready = os.path.join(self.dir, "ready.json")
        os.makedirs(os.path.join(self.dir, "certs"))
        with open(os.path.join(self.dir, "sim.err"), "wb") as err:
            self.sim = subprocess.Popen(
                [sys.executable, SIM_SCRIPT, "--port", "0", "--devices", str(self.args.devices),
                 "--static", "--key", KEY, "--cert-dir", os.path.join(self.dir, "certs"),
                 "--ready-file", ready],
                stdout=subprocess.DEVNULL, stderr=err)
        if not wait_for(lambda: os.path.exists(ready) or self.sim.poll() is not None, 300):
            raise RuntimeError("the simulator did not start")
        if self.sim.poll() is not None:
            raise RuntimeError("the simulator failed: " + self._text("sim.err"))
        with open(ready) as f:
            info = json.load(f)
        self.sim_port = info["port"]
        self.ca = info["ca"]

    def fetch_answers(self):
        """The two answers exactly as the simulator serves them, plain and gzipped."""
        context = ssl.create_default_context(cafile=self.ca)
        files = {}
        for kind, cmd in (("inventory", INVENTORY_CMD), ("health", HEALTH_CMD)):
            query = urllib.parse.urlencode({"key": KEY, "type": "op", "cmd": cmd},
                                           quote_via=urllib.parse.quote)
            url = "https://127.0.0.1:%d/api?%s" % (self.sim_port, query)
            for packed in (False, True):
                request = urllib.request.Request(url)
                if packed:
                    request.add_header("Accept-Encoding", "gzip")
                with urllib.request.urlopen(request, context=context, timeout=120) as response:
                    body = response.read()
                    if packed and response.headers.get("Content-Encoding") != "gzip":
                        raise RuntimeError("the simulator did not gzip the %s answer" % kind)
                path = os.path.join(self.dir, kind + (".xml.gz" if packed else ".xml"))
                with open(path, "wb") as f:
                    f.write(body)
                files[(kind, packed)] = path
        return files

    def start_exporter(self):
        workdir = os.path.join(self.dir, "exporter")
        os.makedirs(workdir)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC",
               "PANORAMA_HOST": "127.0.0.1:%d" % self.sim_port, "PANORAMA_USERNAME": "admin",
               "PANORAMA_PASSWORD": "admin", "SSL_CERT_FILE": self.ca, "LOG_LEVEL": "info"}
        if not IN_NAMESPACE:
            env["LISTEN_ADDRESS"] = "127.0.0.1:%d" % PORT
        env.update(self.args.exporter_env)
        with open(os.path.join(self.dir, "exporter.err"), "wb") as err:
            self.exporter = subprocess.Popen(
                [self.args.exporter], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err)
        if not wait_for(lambda: port_open(PORT) or self.exporter.poll() is not None, 60):
            raise RuntimeError("the exporter is not listening")
        if self.exporter.poll() is not None:
            raise RuntimeError("the exporter ended: " + self._text("exporter.err"))
        return self.exporter.pid

    def _text(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read().decode(errors="replace")

    def run_phase(self, name, use_gzip, scrapers, protobuf=False):
        """K scrapes in all, by `scrapers` clients side by side, each on its own connection."""
        pid = self.exporter.pid
        before_kb = memory_kb(pid, "VmRSS")
        sampler = None if reset_peak(pid) else RssSampler(pid)
        (user_start, sys_start), sim_start = cpu_times(pid), cpu_seconds(self.sim.pid)
        cpu_start = user_start + sys_start
        threads_start = thread_cpu_seconds(pid)
        machine_start = machine_ticks()
        wall_start = time.perf_counter()
        results = []
        lock = threading.Lock()
        remaining = [self.args.scrapes]
        errors = []

        def scraper():
            client = ScrapeClient()
            try:
                while True:
                    with lock:
                        if remaining[0] == 0:
                            return
                        remaining[0] -= 1
                    outcome = client.scrape(use_gzip, protobuf=protobuf)
                    with lock:
                        results.append(outcome)
            except Exception as failure:  # reported after the phase
                errors.append(failure)
            finally:
                client.close()

        threads = [threading.Thread(target=scraper) for _ in range(scrapers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        wall = time.perf_counter() - wall_start
        machine_end = machine_ticks()
        user_end, sys_end = cpu_times(pid)
        cpu = user_end + sys_end - cpu_start
        threads = thread_cpu_seconds(pid)
        per_thread = sorted((threads[tid] - threads_start.get(tid, 0) for tid in threads),
                            reverse=True)
        sim_cpu = cpu_seconds(self.sim.pid) - sim_start
        peak_kb = sampler.stop() if sampler else memory_kb(pid, "VmHWM")
        if errors:
            raise RuntimeError("phase %s: %s" % (name, errors[0]))
        count = len(results)
        return {
            "phase": name, "gzip": use_gzip, "protobuf": protobuf, "scrapers": scrapers,
            "scrapes": count,
            "cpu_ms_per_scrape": 1000 * cpu / count,
            "sys_share": (sys_end - sys_start) / cpu if cpu else 0,
            "sim_cpu_ms_per_scrape": 1000 * sim_cpu / count,
            "cores_used": cpu / wall,
            # Of all cores of the machine, busy with anything (other processes included).
            "machine_busy": ((machine_end[0] - machine_start[0]) /
                             max(1, machine_end[1] - machine_start[1])),
            # How the work spreads over threads: what can run on several cores at once.
            "busy_threads": sum(1 for t in per_thread if t >= 0.1 * cpu),
            "top_thread_share": per_thread[0] / cpu if cpu else 0,
            "median_ms": 1000 * median([r[1] for r in results]),
            "p99_ms": 1000 * percentile([r[1] for r in results], 0.99),
            "median_head_ms": 1000 * median([r[0] for r in results]),
            "scrapes_per_s": count / wall,
            "rss_before_mb": before_kb / 1024, "peak_rss_mb": peak_kb / 1024,
            "growth_mb": (peak_kb - before_kb) / 1024,
            "peak_from": "sampled VmRSS" if sampler else "VmHWM",
            "body_bytes": results[0][2],
        }

    @staticmethod
    def measure_floor(command):
        return json.loads(subprocess.run(command, check=True, capture_output=True,
                                         text=True).stdout)

    def first_scrape(self, pid):
        """The first scrape after start, from idle: its body and its memory growth."""
        idle_kb = memory_kb(pid, "VmRSS")
        sampler = None if reset_peak(pid) else RssSampler(pid)
        client = ScrapeClient()
        first, total, size, body = client.scrape(False, keep_body=True)
        client.close()
        peak_kb = sampler.stop() if sampler else memory_kb(pid, "VmHWM")
        return body, {"idle_rss_mb": idle_kb / 1024, "peak_rss_mb": peak_kb / 1024,
                      "growth_mb": (peak_kb - idle_kb) / 1024, "ms": 1000 * total}

    def run(self):
        args = self.args
        if port_open(PORT):
            raise RuntimeError("port %d is taken: run this inside tests/run-isolated" % PORT)
        self.start_simulator()
        answers = self.fetch_answers()
        pid = self.start_exporter()
        time.sleep(args.settle)
        idle_kb = memory_kb(pid, "VmRSS")
        private_kb = memory_kb(pid, "RssAnon")

        body, first = self.first_scrape(pid)
        text = body.decode()
        devices = sum(1 for line in text.splitlines() if line.startswith("panos_device_online{"))
        if devices != args.devices:
            raise RuntimeError("the scrape has %d devices, expected %d" % (devices, args.devices))
        body_path = os.path.join(self.dir, "body.txt")
        with open(body_path, "wb") as f:
            f.write(body)
        # One gzip scrape before the phases, so that both kinds start from the same state.
        ScrapeClient().scrape(True)

        # The floor is measured before every phase and after the last one, and each phase is
        # compared with the floors on either side of it, so that a change in the machine's
        # load during the run affects both sides of a ratio alike.
        floor_cmd = [args.floor, "--repeat", str(args.floor_repeat), "--deflate", body_path,
                     "--inflate", answers[("inventory", True)], "--inflate",
                     answers[("health", True)], answers[("inventory", False)],
                     answers[("health", False)]]
        floors = [self.measure_floor(floor_cmd)]
        phases = []

        def measured_phase(name, use_gzip, scrapers, protobuf):
            phase = self.run_phase(name, use_gzip, scrapers, protobuf)
            floors.append(self.measure_floor(floor_cmd))
            around = [floors[-2], floors[-1]]
            phase["floor_ms"] = sum(f["expat_ms"] for f in around) / 2
            phases.append(phase)
            return phase

        # The ratios between kinds come from phases run back to back, in rounds, so that a
        # change in the machine's load affects the kinds of one round alike.
        for round_number in range(args.rounds):
            for label, use_gzip, protobuf in KINDS:
                phase = measured_phase("in a row, " + label, use_gzip, 1, protobuf)
                phase["round"] = round_number
        for label, use_gzip, protobuf in KINDS:
            measured_phase("%d at once, %s" % (args.concurrency, label), use_gzip,
                           args.concurrency, protobuf)
        time.sleep(args.settle)
        idle_after_kb = memory_kb(pid, "VmRSS")
        floor = {key: median([f[key] for f in floors]) for key in floors[0]}
        answer_bytes = {kind: os.path.getsize(answers[(kind, False)])
                        for kind in ("inventory", "health")}
        return {"devices": args.devices, "idle_rss_mb": idle_kb / 1024,
                "private_after_start_mb": private_kb / 1024,
                "idle_rss_after_mb": idle_after_kb / 1024, "first_scrape": first,
                "text_body_bytes": len(body), "answer_bytes": answer_bytes,
                "phases": phases, "floor": floor, "load_average": os.getloadavg()}


def ratios(result):
    """Per round of back-to-back phases: text CPU / floor, text+gzip CPU / text CPU and
    protobuf+gzip CPU / text CPU; the medians are the figures."""
    rounds = {}
    for p in result["phases"]:
        if "round" in p:
            rounds.setdefault(p["round"], {})[p["phase"].split(", ", 1)[1]] = p
    per_round = [{"text_floor": r["text"]["cpu_ms_per_scrape"] / r["text"]["floor_ms"],
                  "gzip_text": (r["text+gzip"]["cpu_ms_per_scrape"] /
                                r["text"]["cpu_ms_per_scrape"]),
                  "protobuf_gzip": (r["protobuf+gzip"]["cpu_ms_per_scrape"] /
                                    r["text"]["cpu_ms_per_scrape"])}
                 for _, r in sorted(rounds.items())]
    return {key: {"median": median([r[key] for r in per_round]),
                  "rounds": [r[key] for r in per_round]} for key in per_round[0]}


def peak_mb(result):
    """The highest resident memory seen during the run."""
    return max([result["first_scrape"]["peak_rss_mb"]] +
               [p["peak_rss_mb"] for p in result["phases"]])


def gzip_figures(result):
    """The body sizes of the gzip and text scrapes in a row, the size zlib level 6 gives the
    text body, and the peak resident memory of each concurrent phase, by kind."""
    in_a_row = {p["phase"].split(", ", 1)[1]: p for p in result["phases"] if "round" in p}
    concurrent = {p["phase"].split(", ", 1)[1]: p for p in result["phases"]
                  if p["scrapers"] > 1}
    return {"text_body_bytes": in_a_row["text"]["body_bytes"],
            "gzip_body_bytes": in_a_row["text+gzip"]["body_bytes"],
            "protobuf_gzip_body_bytes": in_a_row["protobuf+gzip"]["body_bytes"],
            "zlib6_body_bytes": result["floor"]["zlib6_out_bytes"],
            "concurrent_peak_rss_mb": {kind: p["peak_rss_mb"] for kind, p in concurrent.items()}}


def report(result):
    floor = result["floor"]
    plain_floor = floor["expat_ms"]
    mb = 1024 * 1024
    print("Scrape benchmark: %d devices, answers %.1f MB inventory + %.1f MB health, "
          "text body %.1f MB" % (result["devices"], result["answer_bytes"]["inventory"] / mb,
                                 result["answer_bytes"]["health"] / mb,
                                 result["text_body_bytes"] / mb))
    print()
    header = ("%-26s %7s %4s %7s %8s %7s %7s %8s %6s %5s %7s %7s %7s %7s %9s"
              % ("phase", "CPU ms", "sys", "flr ms", "CPU/flr", "med ms", "p99 ms", "head ms",
                 "cores", "busy", "threads", "peak MB", "grow MB", "sim ms", "body B"))
    print(header)
    print("-" * len(header))
    for p in result["phases"]:
        print("%-26s %7.1f %3.0f%% %7.1f %7.2fx %7.1f %7.1f %8.1f %6.2f %4.0f%% %3d/%2.0f%% %7.1f "
              "%7.1f %7.1f %9d"
              % (p["phase"], p["cpu_ms_per_scrape"], 100 * p["sys_share"], p["floor_ms"],
                 p["cpu_ms_per_scrape"] / p["floor_ms"], p["median_ms"], p["p99_ms"],
                 p["median_head_ms"], p["cores_used"], 100 * p["machine_busy"],
                 p["busy_threads"],
                 100 * p["top_thread_share"], p["peak_rss_mb"], p["growth_mb"],
                 p["sim_cpu_ms_per_scrape"], p["body_bytes"]))
    print()
    legend = (
        "CPU ms   exporter utime+stime per scrape (sys: the stime share)",
        "flr ms   the floor, measured right before and after the phase: bare expat over both "
        "answers; CPU/flr is the ratio",
        "head ms  median time to the response head, i.e. the gathering (transfer, decoding, "
        "join, assembly); the rest of a scrape is encoding, compressing and sending",
        "cores    exporter CPU / wall time; busy: all cores of the machine, other processes "
        "included",
        "threads  threads with at least 10% of the phase's CPU / the busiest one's share",
        "grow MB  peak RSS during the phase minus RSS at its start (peak from %s)"
        % result["phases"][0]["peak_from"],
        "sim ms   the simulator's CPU per scrape",
    )
    for line in legend:
        print("  " + line)
    print()
    first = result["first_scrape"]
    print("Floor (median of all its measurements, CPU ms): bare expat over both answers %.1f "
          "(%.0f MB/s). For information: gzip of the text body at the exporter's settings "
          "%.1f (%d -> %d bytes), at igzip level 3 %.1f (%d bytes), zlib level 6 %.1f (%d "
          "bytes); inflating the gzipped answers with zlib, as libcurl does, %.1f, with igzip "
          "%.1f."
          % (plain_floor, floor["expat_bytes"] / mb / (plain_floor / 1000),
             floor["deflate_ms"], floor["deflate_in_bytes"], floor["deflate_out_bytes"],
             floor["deflate_l3_ms"], floor["deflate_l3_out_bytes"], floor["zlib6_ms"],
             floor["zlib6_out_bytes"], floor["inflate_ms"], floor["isal_inflate_ms"]))
    print("Resident memory: idle after start %.1f MB, of it private (RssAnon) %.2f MB; first "
          "scrape from idle peaks at %.1f MB (growth %.1f MB, text body %.1f MB, raw answers "
          "%.1f MB); idle after the run %.1f MB."
          % (result["idle_rss_mb"], result["private_after_start_mb"], first["peak_rss_mb"],
             first["growth_mb"], result["text_body_bytes"] / mb,
             sum(result["answer_bytes"].values()) / mb, result["idle_rss_after_mb"]))
    print("Load average during the run: %.2f %.2f %.2f" % tuple(result["load_average"]))
    print()
    verdict = {True: "met", False: "NOT met"}
    figures = ratios(result)
    print("Targets (ratios: median of %d rounds of phases in a row, back to back):"
          % len(figures["text_floor"]["rounds"]))
    for key, text, limit in (("text_floor", "text CPU / floor", 1.35),
                             ("gzip_text", "text+gzip CPU / text CPU", 1.10),
                             ("protobuf_gzip", "protobuf+gzip CPU / text CPU", 1.12)):
        figure = figures[key]
        print("  %s (<= %.2fx): %.2fx (rounds: %s): %s"
              % (text, limit, figure["median"],
                 ", ".join("%.2fx" % r for r in figure["rounds"]),
                 verdict[figure["median"] <= limit]))
    gzip = gzip_figures(result)
    size_ratio = gzip["gzip_body_bytes"] / gzip["zlib6_body_bytes"]
    print("  text+gzip body / zlib level 6 of the text body (<= %.2fx): %d / %d bytes = %.2fx: "
          "%s" % (GZIP_SIZE_LIMIT, gzip["gzip_body_bytes"], gzip["zlib6_body_bytes"],
                  size_ratio, verdict[size_ratio <= GZIP_SIZE_LIMIT]))
    peaks = gzip["concurrent_peak_rss_mb"]
    for kind in ("text+gzip", "protobuf+gzip"):
        print("  peak resident memory, %d at once, %s <= text + %d MB: %.1f MB against %.1f MB "
              "(%+.1f MB): %s"
              % (result["phases"][-1]["scrapers"], kind, GZIP_PEAK_ALLOWANCE_MB, peaks[kind],
                 peaks["text"], peaks[kind] - peaks["text"],
                 verdict[peaks[kind] <= peaks["text"] + GZIP_PEAK_ALLOWANCE_MB]))
    print("  peak resident memory during the run (<= %.0f MB): %.1f MB: %s"
          % (PEAK_LIMIT_MB, peak_mb(result), verdict[peak_mb(result) <= PEAK_LIMIT_MB]))
    print("  private memory (RssAnon) after start (<= %.1f MB): %.2f MB: %s"
          % (PRIVATE_LIMIT_MB, result["private_after_start_mb"],
             verdict[result["private_after_start_mb"] <= PRIVATE_LIMIT_MB]))
    plain = result["phases"][0]
    print("  median scrape dominated by the gathering (in a row, text): %.0f%% of %.1f ms"
          % (100 * plain["median_head_ms"] / plain["median_ms"], plain["median_ms"]))
    concurrent = [p for p in result["phases"] if p["scrapers"] > 1]
    print("  concurrent scrapes on several cores: %s"
          % ", ".join("%s %.2f cores (machine %.0f%% busy), %d busy threads"
                      % (p["phase"], p["cores_used"], 100 * p["machine_busy"], p["busy_threads"])
                      for p in concurrent))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exporter", required=True, help="the panos_device_exporter binary")
    p.add_argument("--floor", required=True, help="the expat_floor binary")
    p.add_argument("--devices", type=int, default=5000)
    p.add_argument("--scrapes", type=int, default=20, help="scrapes per phase")
    p.add_argument("--rounds", type=int, default=3,
                   help="rounds of the phases in a row, whose ratios give the medians")
    p.add_argument("--concurrency", type=int, default=4, help="scrapers of the concurrent phases")
    p.add_argument("--floor-repeat", type=int, default=7, help="passes of each floor figure")
    p.add_argument("--settle", type=float, default=1.0, help="seconds of idle before RSS is read")
    p.add_argument("--exporter-env", action="append", default=[], metavar="NAME=VALUE",
                   help="extra environment of the exporter, e.g. GLIBC_TUNABLES=...")
    p.add_argument("--json", help="also write the figures to this file")
    args = p.parse_args(argv)
    args.exporter_env = dict(entry.split("=", 1) for entry in args.exporter_env)
    args.exporter = os.path.abspath(args.exporter)
    args.floor = os.path.abspath(args.floor)

    bench = Bench(args)
    try:
        result = bench.run()
    finally:
        bench.close()
    report(result)
    result["ratios"] = ratios(result)
    result["peak_rss_mb"] = peak_mb(result)
    result["gzip"] = gzip_figures(result)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
