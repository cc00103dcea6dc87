"""Walls between Panoramas, measured on one or more builds in one run: several fleet-sized
targets probed at once, a single /metrics scrape against its CPU time, and a healthy target
probed beside a target that answers a gzip bomb.

Phases, each with an exporter of its own, for every build given (--exporter, then each
--compare, whose figures are printed beside):
  wave:    TARGETS targets of DEVICES devices, each on a simulator of its own, probed once
           alone each, then WAVES times all at once: the wave's wall time against the slowest
           probe alone, and the cores busy during a wave (exporter CPU time / wall time);
  scrape:  one Panorama of DEVICES devices, SCRAPES /metrics scrapes one after the other: the
           mean latency against the mean CPU time of a scrape, and CPU per scrape;
  bomb:    a target of DEVICES devices probed PROBES times alone, then as many times while
           another target's inventory answer is a gzip stream that expands to 1 GiB: the
           median probe beside the bomb against alone, and the bomb probe's own time.
Targets (for the first build): the wave within 1.3x the slowest single probe with at least 4
cores busy; a scrape's latency at most 0.85x its CPU time; CPU per scrape at most 1.03x
that of the first --compare build; the probe beside the bomb within 1.2x alone. Prints the
figures and each target missed.
Runs inside a private network namespace (tests/run-isolated), as the exporter listens on 9393;
every request goes to loopback, and each phase ends by itself.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import harness  # noqa: E402
from harness import Exporter, Simulator, parse_response, raw_exchange  # noqa: E402

PASSWORD = "admin"
BOMB_BYTES = 1 << 30


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_targets(directory, entries):
    lines = ["targets:"]
    for name, sim in entries:
        lines += ["  - name: %s" % name, "    host: %s" % sim.host, "    username: admin",
                  "    password_env: PANORAMA_PASSWORD", "    ca_file: %s" % sim.ca]
    path = os.path.join(directory, "targets.yml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def start_targets(binary, directory, entries):
    harness.BINARY = binary
    exporter = Exporter(env={"TARGETS_FILE": write_targets(directory, entries),
                             "PANORAMA_PASSWORD": PASSWORD, "LOG_LEVEL": "warn"}, dotenv="")
    exporter.wait_listening(timeout=30)
    return exporter


def timed(path):
    """Seconds from sending a request to the last byte of its answer (read as Prometheus
    would, gzip-compressed); the answer is checked afterwards."""
    data = ("GET %s HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n"
            "Connection: close\r\n\r\n" % path).encode()
    started = time.monotonic()
    raw = raw_exchange(data, timeout=300)
    seconds = time.monotonic() - started
    status, _, body = parse_response(raw)
    if status != 200:
        raise AssertionError("%s answered %d: %r" % (path, status, body[:200]))
    return seconds


def at_once(paths):
    seconds = [None] * len(paths)
    barrier = threading.Barrier(len(paths))

    def run(i):
        barrier.wait()
        seconds[i] = timed(paths[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(paths))]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.monotonic() - started, seconds


def wave_phase(binary, directory, sims, waves):
    names = ["t%d" % i for i in range(len(sims))]
    exporter = start_targets(binary, directory, list(zip(names, sims)))
    try:
        pid = exporter.proc.pid
        for name in names:  # keys and connections
            timed("/probe?target=" + name)
        alone = [statistics.median(timed("/probe?target=" + name) for _ in range(3))
                 for name in names]
        walls, cores = [], []
        for _ in range(waves):
            cpu = cpu_seconds(pid)
            wall, _ = at_once(["/probe?target=" + name for name in names])
            walls.append(wall)
            cores.append((cpu_seconds(pid) - cpu) / wall)
        return {"phase": "wave", "targets": len(names), "slowest_alone_s": max(alone),
                "wave_s": statistics.median(walls), "ratio": statistics.median(walls) / max(alone),
                "cores_busy": statistics.median(cores)}
    finally:
        exporter.stop()


def scrape_phase(binary, sim, scrapes):
    harness.BINARY = binary
    exporter = Exporter(env=sim.env(LOG_LEVEL="warn"), dotenv="")
    try:
        exporter.wait_listening(timeout=30)
        pid = exporter.proc.pid
        timed("/metrics")
        latencies = []
        cpu = cpu_seconds(pid)
        for _ in range(scrapes):
            latencies.append(timed("/metrics"))
        # Over the whole run: the process's clock ticks are too coarse for one scrape.
        cpu = (cpu_seconds(pid) - cpu) / scrapes
        latency = statistics.mean(latencies)
        return {"phase": "scrape", "scrapes": scrapes, "latency_s": latency, "cpu_s": cpu,
                "latency_over_cpu": latency / cpu,
                "median_latency_s": statistics.median(latencies)}
    finally:
        exporter.stop()


def bomb_phase(binary, directory, healthy, hostile, probes):
    hostile.set_faults()
    exporter = start_targets(binary, directory, [("healthy", healthy), ("bomb", hostile)])
    try:
        timed("/probe?target=healthy")
        timed("/probe?target=bomb")
        alone = [timed("/probe?target=healthy") for _ in range(probes)]
        hostile.set_faults(only="inventory", gzip_bomb=BOMB_BYTES)
        beside, bomb = [], []
        # A build whose engine stalls behind the bomb takes many seconds for each.
        give_up = time.monotonic() + 120
        while len(beside) < probes and time.monotonic() < give_up:
            attack = threading.Thread(target=lambda: bomb.append(timed("/probe?target=bomb")))
            attack.start()
            time.sleep(0.2)  # the bomb's answer is being read
            while attack.is_alive() and len(beside) < probes:
                beside.append(timed("/probe?target=healthy"))
            attack.join()
        return {"phase": "bomb", "probes": probes, "alone_s": statistics.median(alone),
                "beside_s": statistics.median(beside),
                "ratio": statistics.median(beside) / statistics.median(alone),
                "bomb_probe_s": statistics.median(bomb)}
    finally:
        hostile.set_faults()
        exporter.stop()


def misses(figures, baseline):
    found = []
    for phase in figures:
        if phase["phase"] == "wave":
            if phase["ratio"] > 1.3:
                found.append("wave %.2fx the slowest single probe (at most 1.3x)" % phase["ratio"])
            if phase["cores_busy"] < 4:
                found.append("%.1f cores busy in a wave (at least 4)" % phase["cores_busy"])
        elif phase["phase"] == "scrape":
            if phase["latency_over_cpu"] > 0.85:
                found.append("scrape latency %.2fx its CPU (at most 0.85x)"
                             % phase["latency_over_cpu"])
            base = next((p for p in baseline if p["phase"] == "scrape"), None)
            if base and phase["cpu_s"] > 1.03 * base["cpu_s"]:
                found.append("CPU per scrape %.2fx the compared build's (at most 1.03x)"
                             % (phase["cpu_s"] / base["cpu_s"]))
        elif phase["phase"] == "bomb":
            if phase["ratio"] > 1.2:
                found.append("probe beside the bomb %.2fx alone (at most 1.2x)" % phase["ratio"])
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exporter", required=True, help="the panos_device_exporter binary")
    p.add_argument("--compare", action="append", default=[],
                   help="another build's binary, measured in the same run")
    p.add_argument("--devices", type=int, default=5000)
    p.add_argument("--targets", type=int, default=8)
    p.add_argument("--waves", type=int, default=5)
    p.add_argument("--scrapes", type=int, default=20)
    p.add_argument("--probes", type=int, default=10)
    p.add_argument("--phases", default="wave,scrape,bomb")
    p.add_argument("--json", help="also write the figures to this file")
    args = p.parse_args()
    phases = args.phases.split(",")

    directory = tempfile.mkdtemp(prefix="pde-walls-bench-")
    sims = [Simulator(devices=args.devices, extra_args=["--static", "--seed", str(i + 1)],
                      password=PASSWORD) for i in range(args.targets)]
    hostile = Simulator(devices=3, extra_args=["--seed", "99"], password=PASSWORD)
    builds = [os.path.abspath(b) for b in [args.exporter] + args.compare]
    results = {}
    try:
        for binary in builds:
            figures = []
            if "wave" in phases:
                figures.append(wave_phase(binary, directory, sims, args.waves))
            if "scrape" in phases:
                figures.append(scrape_phase(binary, sims[0], args.scrapes))
            if "bomb" in phases:
                figures.append(bomb_phase(binary, directory, sims[0], hostile, args.probes))
            results[binary] = figures
            for phase in figures:
                print(json.dumps(dict(phase, build=binary)), flush=True)
    finally:
        for sim in sims + [hostile]:
            sim.stop()
        shutil.rmtree(directory, ignore_errors=True)
    baseline = results[builds[1]] if len(builds) > 1 else []
    for miss in misses(results[builds[0]], baseline):
        print("NOT met: %s" % miss)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
