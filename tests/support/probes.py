"""Looking at a running exporter from outside: its memory and descriptors under /proc, timed
scrapes with a patience of their own, figures read from a scrape, and the simulator's fault
switches over plain HTTP (which still works while TLS handshakes are stalled), and requests
made side by side."""

import json
import os
import resource
import threading
import time
import urllib.request

from exposition import parse
from harness import parse_response, raw_exchange


def _status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("%s missing from /proc/%d/status" % (field, pid))


def rss_mb(pid):
    """Resident memory now, in MiB (VmRSS)."""
    return _status_kb(pid, "VmRSS") / 1024.0


def peak_rss_mb(pid):
    """Highest resident memory since the last reset_peak_rss, in MiB (VmHWM)."""
    return _status_kb(pid, "VmHWM") / 1024.0


def reset_peak_rss(pid):
    """Starts a new VmHWM period at the current resident size; False where the kernel refuses."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def raise_fd_limit(wanted):
    """Raises this process's descriptor limit to at least `wanted` (children inherit it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return soft
    if hard != resource.RLIM_INFINITY and hard < wanted:
        hard = wanted  # only root may; the error then says why the test cannot run
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return wanted


def timed_scrape(timeout=60.0, scrape_timeout=None):
    """One GET /metrics on a fresh connection: (status, headers, body text, seconds taken, raw
    answer). `timeout` bounds each wait for more bytes, so it must exceed the longest silence
    expected; `scrape_timeout` is sent as Prometheus sends its scrape timeout, so a scrape that
    joins a stalled gather is still answered."""
    deadline = b""
    if scrape_timeout is not None:
        deadline = b"X-Prometheus-Scrape-Timeout-Seconds: %d\r\n" % scrape_timeout
    started = time.monotonic()
    raw = raw_exchange(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n" + deadline +
                       b"Connection: close\r\n\r\n", timeout=timeout)
    elapsed = time.monotonic() - started
    if not raw:
        raise AssertionError("no answer within %.0f s" % elapsed)
    status, answer_headers, body = parse_response(raw)
    return status, answer_headers, body.decode("utf-8", "replace"), elapsed, raw


def families_of(text):
    return parse(text)[1]


def single_value(text, name):
    """The value of a family without labels, as a float; None when the family is absent."""
    family = families_of(text).get(name)
    if not family or not family["samples"]:
        return None
    return float(family["samples"][0][1])


def device_serials(text):
    """Serials of panos_device_online, sorted; [] when the device families are absent."""
    family = families_of(text).get("panos_device_online")
    if not family:
        return []
    return sorted(dict(pairs)["serial"] for pairs, _, _ in family["samples"])


def device_line_count(text):
    return sum(1 for line in text.splitlines() if line.startswith("panos_device_"))


# The device families that do not come from the health answer.
INVENTORY_FAMILIES = ("panos_device_online", "panos_device_uptime_seconds",
                      "panos_device_ha_state", "panos_device_info", "panos_device_content_version")


def device_lines_per_scrape(devices):
    """Sample lines of the device families for the simulator's devices (GET /_sim/devices)
    without optional metrics: twelve, dataplane CPU, logging rate and info for every device,
    uptime where the inventory has one, HA state for the members of a pair."""
    return sum(15 + bool(d["uptime"]) + bool(d["ha_state"]) for d in devices)


def health_values(text):
    """Every value of the thirteen health families, as a set of texts."""
    values = set()
    for name, family in families_of(text).items():
        if name.startswith("panos_device_") and name not in INVENTORY_FAMILIES:
            values.update(value for _, value, _ in family["samples"])
    return values


def wait_until_idle(upstream_idle=0, timeout=30.0):
    """Scrapes until no Panorama request but the scrape's own is in flight and the scrape
    is the only one being served; returns the last reading (in-flight scrapes, upstream).
    Each scrape has a deadline: one that joins a gather still stalled is answered anyway."""
    deadline = time.monotonic() + timeout
    reading = None
    while time.monotonic() < deadline:
        status, _, text, _, _ = timed_scrape(scrape_timeout=5)
        if status == 200:
            reading = (single_value(text, "promhttp_metric_handler_requests_in_flight"),
                       single_value(text, "cxx_upstream_requests_in_flight"))
            if reading[0] == 1 and reading[1] is not None and reading[1] <= upstream_idle:
                return reading
        time.sleep(0.2)
    return reading


def settled_log(exporter, quiet=0.3, timeout=10.0):
    """The exporter's log lines once its output has been quiet for `quiet` seconds: the pipe
    is drained on a thread, so records written just before an answer may still be on the way."""
    deadline = time.monotonic() + timeout
    text = exporter.stdout.text()
    while time.monotonic() < deadline:
        time.sleep(quiet)
        later = exporter.stdout.text()
        if later == text:
            break
        text = later
    return [line for line in text.splitlines() if line]


class PlainControl:
    """The simulator's /_sim/ endpoints over plain HTTP on its port."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read())

    def set_faults(self, **faults):
        return self._call("POST", "/_sim/faults", faults)

    def requests(self):
        return self._call("GET", "/_sim/requests")

    def clear_requests(self):
        return self._call("DELETE", "/_sim/requests")

    def devices(self):
        return self._call("GET", "/_sim/devices")

    def keys(self):
        """{"requests": key requests so far, "generation": times the key was replaced}."""
        return self._call("GET", "/_sim/keys")

    def counts(self):
        """{kind: /api requests of that kind since the last clearing}, kinds not seen left out."""
        return self._call("GET", "/_sim/counts")


def in_parallel(calls):
    """Runs the calls on threads started together; their results in the order given."""
    results = [None] * len(calls)

    def run(i):
        results[i] = calls[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    return results
