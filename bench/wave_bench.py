"""Waves of concurrent scrapes against a fleet-sized simulated Panorama: how many queries
reach Panorama per wave, the peak resident memory of a wave against that of one scrape, and
how fast scrapes beyond MAX_CONCURRENT_SCRAPES are refused.

Two phases, each with an exporter of its own:
  shared:  WAVE scrapes at once with MAX_CONCURRENT_SCRAPES=WAVE (100 by default);
  limited: OVER scrapes at once with the default limit (200 by default).
Targets: exactly one inventory and one health query per wave; peak resident memory of a wave
at most twice that of one scrape; all answers of a wave identical in their device lines;
every refusal (503) within 0.5 s. Prints the figures and each target missed, as the other
benchmarks do, so that the benchmarks after it still run.
Runs through tests/run-isolated, which gives the exporter a port of its own.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import harness  # noqa: E402
from harness import PORT, Exporter, Simulator, parse_response  # noqa: E402
from probes import PlainControl, peak_rss_mb, reset_peak_rss, timed_scrape  # noqa: E402

REQUEST = b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


def device_lines(body):
    return "\n".join(line for line in body.decode("utf-8", "replace").splitlines()
                     if line.startswith("panos_device_"))


def wave(count):
    """`count` scrapes sent at the same moment on connections opened beforehand: a list of
    (status, device lines, seconds from sending to the end of the answer)."""
    sockets = [socket.create_connection(("127.0.0.1", PORT), timeout=300) for _ in range(count)]
    results = [None] * count
    start = threading.Barrier(count)

    def scrape(i):
        s = sockets[i]
        start.wait()
        sent = time.monotonic()
        s.sendall(REQUEST)
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        s.close()
        status, _, body = parse_response(b"".join(chunks))
        results[i] = (status, device_lines(body), time.monotonic() - sent)

    threads = [threading.Thread(target=scrape, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def phase(sim, control, name, count, limit):
    env = sim.env(LOG_LEVEL="warn")
    if limit is not None:
        env["MAX_CONCURRENT_SCRAPES"] = str(limit)
    exporter = Exporter(env=env, dotenv="")
    try:
        exporter.wait_listening(60)
        pid = exporter.proc.pid
        timed_scrape(300)  # warm-up: connection pool, allocator arenas
        reset_peak_rss(pid)
        timed_scrape(300)
        one = peak_rss_mb(pid)
        control.clear_requests()
        reset_peak_rss(pid)
        results = wave(count)
        peak = peak_rss_mb(pid)
        counts = control.counts()
    finally:
        exporter.stop()
    served = [r for r in results if r[0] == 200]
    refused = [r for r in results if r[0] == 503]
    figures = {
        "phase": name, "scrapes": count, "limit": limit or 16, "served": len(served),
        "refused": len(refused), "other": len(results) - len(served) - len(refused),
        "queries": counts, "one_scrape_peak_rss_mb": round(one, 1),
        "wave_peak_rss_mb": round(peak, 1), "rss_ratio": round(peak / one, 2),
        "identical_device_lines": len({r[1] for r in served}) == 1 and bool(served[0][1]),
        "slowest_refusal_s": round(max((r[2] for r in refused), default=0), 3),
        "slowest_answer_s": round(max((r[2] for r in served), default=0), 3),
    }
    return figures


def misses(figures):
    missed = []
    if figures["queries"].get("inventory") != 1 or figures["queries"].get("health") != 1:
        missed.append("one query pair per wave")
    if figures["rss_ratio"] > 2:
        missed.append("wave peak RSS at most 2x one scrape")
    if not figures["identical_device_lines"]:
        missed.append("identical device lines")
    if figures["slowest_refusal_s"] > 0.5:
        missed.append("refusals within 0.5 s")
    if figures["other"]:
        missed.append("only 200 and 503 answers")
    return missed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exporter", required=True, help="the panos_device_exporter binary")
    p.add_argument("--devices", type=int, default=5000)
    p.add_argument("--wave", type=int, default=100, help="scrapes of the shared phase")
    p.add_argument("--over", type=int, default=200, help="scrapes of the limited phase")
    p.add_argument("--json", help="also write the figures to this file")
    args = p.parse_args()
    harness.BINARY = os.path.abspath(args.exporter)

    sim = Simulator(devices=args.devices, extra_args=["--static"])
    try:
        control = PlainControl(sim.port)
        all_figures = [phase(sim, control, "shared", args.wave, args.wave),
                       phase(sim, control, "limited", args.over, None)]
    finally:
        sim.stop()
    for figures in all_figures:
        print(json.dumps(figures))
        for miss in misses(figures):
            print("NOT met (%s): %s" % (figures["phase"], miss))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(all_figures, f, indent=1)


if __name__ == "__main__":
    main()
