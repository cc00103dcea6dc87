#!/usr/bin/env python3
"""A simulated Panorama XML API server over HTTPS, for the demo, the tests and the benchmarks.

It answers key generation and the two operational commands the exporter sends (the device
inventory and the device health) for a generated fleet of firewalls, records every /api
request, and lets tests switch faults on and off at run time. See README.md beside it.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sim_answers  # noqa: E402
import sim_certs  # noqa: E402
import sim_fleet  # noqa: E402
import sim_server  # noqa: E402

DEFAULT_KEY = "LUFRPT1qS2xCRHFkWnB0ZmV5VW1Iak5sd1o0Z0E9Ui8rVWJHbHNYcUVmT3c0R1ZFMVVnZz09+Zk/7Q=="


def parse_args(argv):
    p = argparse.ArgumentParser(description="Simulated Panorama XML API server (HTTPS).")
    p.add_argument("--bind", default="127.0.0.1", help="address to listen on")
    p.add_argument("--port", type=int, default=0, help="TCP port; 0 picks a free one")
    p.add_argument("--devices", type=int, default=50, help="number of managed devices")
    p.add_argument("--seed", type=int, default=1, help="seed of the generated fleet")
    p.add_argument("--cert-dir", help="where to create ca.pem, server.pem and server-key.pem "
                                      "(default: a temporary directory, removed at exit)")
    p.add_argument("--cert-names", default="localhost,127.0.0.1,::1",
                   help="comma-separated names of the server certificate; IPs become IP SANs")
    p.add_argument("--cert-days", type=int, default=825,
                   help="days for which the server certificate is valid")
    p.add_argument("--user", default="admin", help="user name that key generation accepts")
    p.add_argument("--password", default="admin", help="password that key generation accepts")
    p.add_argument("--key", default=DEFAULT_KEY, help="API key handed out and required")
    p.add_argument("--static", action="store_true",
                   help="build the inventory and health answers once and serve the same bytes")
    p.add_argument("--content-interval", type=float, default=0, metavar="SECONDS",
                   help="a new content release for the fleet every SECONDS (0: never)")
    p.add_argument("--clock-speed", type=float, default=1.0, metavar="FACTOR",
                   help="seconds of the fleet's time that pass in one real second")
    p.add_argument("--ready-file", help="write {port, ca, pid} as JSON here once listening")
    p.add_argument("--verbose", action="store_true", help="log one line per request to stderr")
    args = p.parse_args(argv)
    if args.content_interval < 0:
        p.error("--content-interval must not be negative")
    if args.clock_speed <= 0:
        p.error("--clock-speed must be positive")
    if args.devices < 0:
        p.error("--devices must not be negative")
    if args.cert_days < 1:
        p.error("--cert-days must be at least 1")
    if not 0 <= args.port <= 65535:
        p.error("--port must be between 0 and 65535")
    args.cert_names = [n.strip() for n in args.cert_names.split(",") if n.strip()]
    if not args.cert_names:
        p.error("--cert-names needs at least one name")
    return args


def write_atomically(path, text):
    temporary = "%s.tmp.%d" % (path, os.getpid())
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


def main(argv):
    args = parse_args(argv)
    # SIGTERM ends the process through SystemExit, so the finally clauses below still run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    own_cert_dir = args.cert_dir is None
    cert_dir = tempfile.mkdtemp(prefix="panorama-sim-") if own_cert_dir else args.cert_dir
    try:
        ca, cert, key = sim_certs.create(cert_dir, args.cert_names, args.cert_days)
        fleet = sim_fleet.Fleet(args.devices, args.seed)
        state = sim_server.SimState(sim_answers.Answers(fleet, args.content_interval), args.user, args.password,
                                    args.key, args.static, args.verbose, args.clock_speed)
        server = sim_server.SimServer((args.bind, args.port), state,
                                      sim_server.tls_context(cert, key))
        ready = json.dumps({"port": server.server_address[1], "ca": os.path.abspath(ca),
                            "pid": os.getpid()})
        if args.ready_file:
            write_atomically(args.ready_file, ready + "\n")
        print(ready, flush=True)
        try:
            server.serve_forever()
        finally:
            server.server_close()
    except KeyboardInterrupt:
        pass
    finally:
        if own_cert_dir:
            shutil.rmtree(cert_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
