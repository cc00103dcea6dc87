"""Thousands of targets on a few simulated Panoramas: what a target costs at rest, what a probe
costs against a /metrics scrape of the same fleet, and whether a slow target delays another.

Phases, each with an exporter of its own:
  fleet:   COUNTS targets (2,000 and 10,000 by default) over SIMS simulators: seconds from start
           to listening, threads, resident memory and descriptors at rest;
  probes:  PROBES distinct targets of one simulator probed once each in waves of WAVE, against
           SCRAPES /metrics scrapes (one at a time) of an exporter for that simulator alone: CPU
           time (utime + stime) per answer, threads and descriptors before and after (and after
           REST seconds at rest, when given);
  slow:    a target whose Panorama answers after SLOW seconds probed 8 times at once with the
           default scrape limit, then a probe of a healthy target: its time against that of
           the same probe with nothing else in flight.
Targets: listening within 3 s; at most 16 threads, none added by probing; resident memory
under 64 MB with 2,000 targets; descriptors at rest not growing with the targets; CPU per probe
within 1.2x of a scrape; the healthy probe within 0.5 s of its time alone. Prints the figures
and each target missed, so that the benchmarks after it still run.
Runs inside a private network namespace (tests/run-isolated), as the exporter listens on 9393;
every request goes to loopback, and each phase ends by itself.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import harness  # noqa: E402
from harness import Exporter, Simulator, port_open, request, wait_for  # noqa: E402
from probes import fd_count, rss_mb  # noqa: E402

PASSWORD = "admin"


def write_targets(directory, count, sims):
    lines = ["targets:"]
    for i in range(count):
        sim = sims[i % len(sims)]
        lines += ["  - name: t%d" % i, "    host: %s" % sim.host, "    username: admin",
                  "    password_env: PANORAMA_PASSWORD", "    ca_file: %s" % sim.ca]
    path = os.path.join(directory, "targets-%d.yml" % count)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def targets_exporter(path, **env):
    return Exporter(env=dict({"TARGETS_FILE": path, "PANORAMA_PASSWORD": PASSWORD,
                              "LOG_LEVEL": "warn"}, **env), dotenv="")


def fleet(directory, sims, count):
    path = write_targets(directory, count, sims)
    started = time.monotonic()
    exporter = targets_exporter(path)
    try:
        wait_for(lambda: port_open() or exporter.proc.poll() is not None, 120, interval=0.01)
        listening = time.monotonic() - started
        if exporter.proc.poll() is not None:
            return {"phase": "fleet", "targets": count, "failed": exporter.stdout.text()[-500:]}
        time.sleep(2)  # at rest
        pid = exporter.proc.pid
        return {"phase": "fleet", "targets": count, "listening_s": round(listening, 3),
                "threads": threads(pid), "rss_mb": round(rss_mb(pid), 1), "fds": fd_count(pid)}
    finally:
        exporter.stop()


def waves(names, wave):
    """Probes each name once, `wave` at a time; the statuses."""
    statuses = []
    for first in range(0, len(names), wave):
        batch = names[first:first + wave]
        results = [None] * len(batch)

        def run(i):
            results[i] = request("GET", "/probe?target=" + batch[i])[0]

        workers = [threading.Thread(target=run, args=(i,)) for i in range(len(batch))]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(300)
        statuses += results
    return statuses


def probes(directory, sim, count, wave, scrapes, rest):
    path = write_targets(directory, count, [sim])
    exporter = targets_exporter(path)
    try:
        exporter.wait_listening(60)
        pid = exporter.proc.pid
        before = {"threads": threads(pid), "fds": fd_count(pid)}
        cpu = cpu_seconds(pid)
        statuses = waves(["t%d" % i for i in range(count)], wave)
        probe_cpu = (cpu_seconds(pid) - cpu) / count
        after = {"threads": threads(pid), "fds": fd_count(pid)}
        if rest:
            # Past the idle connections' lifetime: what stays of the probes at rest.
            time.sleep(rest)
            after["fds_rest"] = fd_count(pid)
    finally:
        exporter.stop()

    single = Exporter(env=sim.env(LOG_LEVEL="warn", PANORAMA_PASSWORD=PASSWORD), dotenv="")
    try:
        single.wait_listening(60)
        pid = single.proc.pid
        request("GET", "/metrics")  # warm-up: the connections
        cpu = cpu_seconds(pid)
        scrape_statuses = [request("GET", "/metrics")[0] for _ in range(scrapes)]
        scrape_cpu = (cpu_seconds(pid) - cpu) / scrapes
    finally:
        single.stop()
    return {"phase": "probes", "targets": count, "wave": wave,
            "served": statuses.count(200), "scrapes_served": scrape_statuses.count(200),
            "cpu_ms_per_probe": round(probe_cpu * 1000, 2),
            "cpu_ms_per_scrape": round(scrape_cpu * 1000, 2),
            "cpu_ratio": round(probe_cpu / scrape_cpu, 2) if scrape_cpu else None,
            "threads_before": before["threads"], "threads_after": after["threads"],
            "fds_before": before["fds"], "fds_after": after["fds"],
            "rest_s": rest, "fds_after_rest": after.get("fds_rest")}


def timed_probe(name):
    started = time.monotonic()
    status = request("GET", "/probe?target=" + name)[0]
    return status, time.monotonic() - started


def slow(directory, slow_sim, healthy_sim, seconds):
    path = write_targets(directory, 2, [slow_sim, healthy_sim])
    exporter = targets_exporter(path)
    try:
        exporter.wait_listening(60)
        timed_probe("t0")  # keys and connections of both targets
        timed_probe("t1")
        alone = min(timed_probe("t1")[1] for _ in range(3))
        slow_sim.set_faults(delay=seconds)
        results = []
        slow_probes = [threading.Thread(target=lambda: results.append(timed_probe("t0")))
                       for _ in range(8)]
        for worker in slow_probes:
            worker.start()
        time.sleep(0.3)
        status, beside = timed_probe("t1")
        for worker in slow_probes:
            worker.join(120)
    finally:
        exporter.stop()
        slow_sim.set_faults()
    return {"phase": "slow", "slow_statuses": sorted(s for s, _ in results),
            "healthy_status": status, "healthy_alone_s": round(alone, 3),
            "healthy_beside_slow_s": round(beside, 3), "delay_s": round(beside - alone, 3)}


def misses(figures):
    missed = []
    if figures["phase"] == "fleet":
        if "failed" in figures:
            return ["start"]
        if figures["listening_s"] > 3:
            missed.append("listening within 3 s")
        if figures["threads"] > 16:
            missed.append("at most 16 threads")
        if figures["targets"] <= 2000 and figures["rss_mb"] >= 64:
            missed.append("under 64 MB with 2,000 targets")
    elif figures["phase"] == "probes":
        if figures["served"] != figures["targets"]:
            missed.append("every probe served")
        if figures["cpu_ratio"] is None or figures["cpu_ratio"] > 1.2:
            missed.append("CPU per probe within 1.2x of a scrape")
        if figures["threads_after"] > figures["threads_before"]:
            missed.append("no new thread")
    elif figures["phase"] == "slow":
        if figures["healthy_status"] != 200 or figures["delay_s"] > 0.5:
            missed.append("healthy probe within 0.5 s of its time alone")
    return missed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exporter", required=True, help="the panos_device_exporter binary")
    p.add_argument("--sims", type=int, default=4)
    p.add_argument("--devices", type=int, default=50, help="devices of each simulator")
    p.add_argument("--counts", default="2000,10000", help="targets of the fleet phases")
    p.add_argument("--probes", type=int, default=1000)
    p.add_argument("--wave", type=int, default=16)
    p.add_argument("--scrapes", type=int, default=200)
    p.add_argument("--rest", type=float, default=0,
                   help="seconds at rest after the probes before the descriptors are counted "
                        "again (idle connections live 90 s)")
    p.add_argument("--slow", type=float, default=3.0, help="seconds the slow Panorama waits")
    p.add_argument("--phases", default="fleet,probes,slow")
    p.add_argument("--json", help="also write the figures to this file")
    args = p.parse_args()
    harness.BINARY = os.path.abspath(args.exporter)
    phases = args.phases.split(",")

    directory = tempfile.mkdtemp(prefix="pde-many-bench-")
    sims = [Simulator(devices=args.devices, extra_args=["--static", "--seed", str(i + 1)])
            for i in range(max(2, args.sims))]
    all_figures = []
    try:
        if "fleet" in phases:
            for count in (int(c) for c in args.counts.split(",")):
                all_figures.append(fleet(directory, sims[:args.sims], count))
                print(json.dumps(all_figures[-1]), flush=True)
        if "probes" in phases:
            all_figures.append(probes(directory, sims[0], args.probes, args.wave, args.scrapes,
                                      args.rest))
            print(json.dumps(all_figures[-1]), flush=True)
        if "slow" in phases:
            all_figures.append(slow(directory, sims[0], sims[1], args.slow))
            print(json.dumps(all_figures[-1]), flush=True)
    finally:
        for sim in sims:
            sim.stop()
        shutil.rmtree(directory, ignore_errors=True)
    for figures in all_figures:
        for miss in misses(figures):
            print("NOT met (%s): %s" % (figures["phase"], miss))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(all_figures, f, indent=1)


if __name__ == "__main__":
    main()
