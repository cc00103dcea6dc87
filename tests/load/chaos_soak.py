"""Chaos soak of the probe mode: three simulated Panoramas (and a fourth to add), two scrapers
with deadlines, a reload every cycle (a target added, changed, removed, and once a broken
file), faults flapping on the Panoramas (slow answers, garbage, a refused key, and refused
credentials that are then restored and followed by a reload). Not a test: it prints what it
measures, at the end and once a minute, and stops by itself.

Reports: whether the exporter crashed, the scrapes answered after their deadline, the key
requests each Panorama received while it refused the credentials (one per hold is right), and
resident memory (its plateau and its value at the end).

Usage: tests/run-isolated python3 -u tests/load/chaos_soak.py [--minutes M] [--cycle S]
PDE_BINARY names the binary; PDE_SOURCE_DIR the source tree (for the simulator).
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import Exporter, Simulator, request  # noqa: E402
from probes import PlainControl, rss_mb  # noqa: E402

PASSWORD = "s0ak-s3cret"
# (deadline sent in X-Prometheus-Scrape-Timeout-Seconds, pause between rounds), per scraper.
SCRAPERS = ((2.0, 1.0), (5.0, 2.0))
SLOW_SECONDS = 4.0
FLAPS = ({"delay": SLOW_SECONDS}, {"random_bytes": 3000}, {"key_lifetime_requests": 0},
         {"only": "health", "delay": SLOW_SECONDS})


def say(text):
    sys.stdout.write(time.strftime("%H:%M:%S ") + text + "\n")
    sys.stdout.flush()


class Fleet:
    """The simulators, the targets file and what the exporter is told to serve."""

    def __init__(self, directory):
        self.dir = directory
        self.sims = [Simulator(devices=40 + 10 * i, extra_args=("--seed", str(i + 1)),
                               password=PASSWORD) for i in range(4)]
        self.controls = [PlainControl(sim.port) for sim in self.sims]
        with open(os.path.join(directory, "pw"), "w") as f:
            f.write(PASSWORD + "\n")
        self.path = os.path.join(directory, "targets.yml")
        # name -> (simulator index, host form)
        self.entries = {"t0": (0, "ip"), "t1": (1, "ip"), "t2": (2, "ip")}
        self.lock = threading.Lock()
        self.write()

    def host(self, index, form):
        host = self.sims[index].host
        return host.replace("127.0.0.1", "localhost") if form == "name" else host

    def write(self, broken=False):
        lines = ["targets:"]
        for name, (index, form) in sorted(self.entries.items()):
            lines += ["  - name: %s" % name, "    host: %s" % self.host(index, form),
                      "    username: admin", "    password_file: pw",
                      "    ca_file: %s" % self.sims[index].ca]
        if broken:
            lines += ["  - name: broken", "    host: https://not-a-host/", "    username: admin",
                      "    password_file: pw"]
        with open(self.path + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(self.path + ".new", self.path)

    def names(self):
        with self.lock:
            return sorted(self.entries)

    def stop(self):
        for sim in self.sims:
            sim.stop()


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.scrapes = 0
        self.late = []  # (target, deadline, seconds)
        self.failed = []  # (target, what)
        self.unknown = 0  # 400 for a target removed meanwhile
        self.holds = []  # (simulator, key requests while held)
        self.reloads = {"ok": 0, "refused": 0, "unexpected": []}
        self.rss = []  # (seconds since start, MiB)

    def add(self, **kinds):
        with self.lock:
            for name, value in kinds.items():
                getattr(self, name).append(value)


def scraper(fleet, figures, deadline, pause, stop):
    while not stop.is_set():
        for name in fleet.names():
            headers = {"X-Prometheus-Scrape-Timeout-Seconds": "%g" % deadline}
            started = time.monotonic()
            try:
                status, _, _ = request("GET", "/probe?target=" + name, headers)
            except Exception as error:  # noqa: BLE001: every failure is a figure
                figures.add(failed=(name, repr(error)))
                continue
            seconds = time.monotonic() - started
            with figures.lock:
                figures.scrapes += 1
            if seconds > deadline:
                figures.add(late=(name, deadline, round(seconds, 3)))
            if status == 400 and name not in fleet.names():
                with figures.lock:
                    figures.unknown += 1
            elif status != 200:
                figures.add(failed=(name, "status %d" % status))
        stop.wait(pause)


def reload(fleet, figures, want):
    status, _, body = request("POST", "/-/reload")
    if status == want:
        figures.reloads["ok" if want == 200 else "refused"] += 1
    else:
        figures.reloads["unexpected"].append((want, status, body[:200]))
    return status


def chaos(fleet, figures, cycle, end, stop):
    """One cycle: a reload that changes the targets, faults flapping, then a hold."""
    changes = ["add", "change", "remove", "broken"]
    rounds = 0
    while not stop.is_set() and time.monotonic() < end:
        started = time.monotonic()
        change = changes[rounds % len(changes)]
        rounds += 1
        with fleet.lock:
            if change == "add":
                fleet.entries["t3"] = (3, "ip")
            elif change == "change":
                index, form = fleet.entries["t1"]
                fleet.entries["t1"] = (index, "name" if form == "ip" else "ip")
            elif change == "remove":
                fleet.entries.pop("t3", None)
        if change == "broken":
            fleet.write(broken=True)
            reload(fleet, figures, 500)
            stop.wait(cycle * 0.05)
        fleet.write()
        reload(fleet, figures, 200)
        say("reload: %s" % change)

        # Faults flap on one simulator at a time.
        flap_end = started + cycle * 0.5
        while not stop.is_set() and time.monotonic() < flap_end:
            index = random.randrange(3)
            fleet.controls[index].set_faults(**random.choice(FLAPS))
            stop.wait(min(20, cycle * 0.07))
            fleet.controls[index].set_faults()
            stop.wait(2)

        # Refused credentials, then restored, then a reload.
        index = rounds % 3
        control = fleet.controls[index]
        before = control.keys()["requests"]
        control.set_faults(key_lifetime_requests=0, keygen_refused=True)
        stop.wait(cycle * 0.25)
        held = control.keys()["requests"] - before
        control.set_faults()
        figures.add(holds=("sim%d" % index, held))
        reload(fleet, figures, 200)
        say("hold on sim%d: %d key requests while refused" % (index, held))
        stop.wait(max(0, started + cycle - time.monotonic()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--cycle", type=float, default=300, help="seconds between reloads")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="pde-soak-")
    fleet = Fleet(directory)
    figures = Figures()
    exporter = Exporter(env={"TARGETS_FILE": fleet.path, "LOG_LEVEL": "info"})
    stop = threading.Event()
    threads = []
    try:
        exporter.wait_listening()
        pid = exporter.proc.pid
        begin = time.monotonic()
        end = begin + args.minutes * 60
        say("soak of %.0f min, a reload every %.0f s, exporter pid %d"
            % (args.minutes, args.cycle, pid))
        threads = [threading.Thread(target=scraper, args=(fleet, figures, d, p, stop))
                   for d, p in SCRAPERS]
        threads.append(threading.Thread(target=chaos,
                                        args=(fleet, figures, args.cycle, end, stop)))
        for thread in threads:
            thread.start()
        next_report = begin + 60
        while time.monotonic() < end and exporter.proc.poll() is None:
            time.sleep(min(10, max(0.1, end - time.monotonic())))
            if exporter.proc.poll() is None:
                figures.rss.append((time.monotonic() - begin, rss_mb(pid)))
            if time.monotonic() >= next_report:
                next_report += 60
                with figures.lock:
                    say("scrapes %d, late %d, failed %d, holds %s, RSS %.1f MiB"
                        % (figures.scrapes, len(figures.late), len(figures.failed),
                           [h for _, h in figures.holds], figures.rss[-1][1]))
    finally:
        stop.set()
        for thread in threads:
            thread.join(120)
        crashed = exporter.proc.poll()
        report(figures, crashed, exporter)
        if crashed is None:
            exporter.proc.send_signal(signal.SIGTERM)
        exporter.stop()
        fleet.stop()
        shutil.rmtree(directory, ignore_errors=True)


def report(figures, crashed, exporter):
    say("=== chaos soak figures ===")
    say("crash: %s" % ("none" if crashed is None else "exit status %s" % crashed))
    panics = [line for line in exporter.stderr.text().splitlines() if "panic" in line]
    say("panics on stderr: %d" % len(panics))
    say("scrapes: %d; answered after their deadline: %d%s"
        % (figures.scrapes, len(figures.late), " e.g. %s" % figures.late[:5] if figures.late else ""))
    say("failed scrapes: %d%s" % (len(figures.failed),
                                  " e.g. %s" % figures.failed[:5] if figures.failed else ""))
    say("400 for targets removed meanwhile: %d" % figures.unknown)
    say("key requests per hold (1 is right): %s" % [h for _, h in figures.holds])
    say("reloads: %d ok, %d refused as expected, unexpected: %s"
        % (figures.reloads["ok"], figures.reloads["refused"], figures.reloads["unexpected"]))
    errors = [line for line in exporter.stdout.text().splitlines() if line.startswith("[ERRO]")]
    say("error records: %d" % len(errors))
    if figures.rss:
        values = [mb for _, mb in figures.rss]
        middle = values[len(values) // 5: max(len(values) // 5 + 1, len(values) * 4 // 5)]
        plateau = statistics.median(middle)
        say("RSS MiB: first %.1f, plateau (median of the middle 60%%) %.1f, max %.1f, end %.1f, "
            "end - plateau %+.1f" % (values[0], plateau, max(values), values[-1],
                                     values[-1] - plateau))


if __name__ == "__main__":
    main()
