#!/usr/bin/env python3
"""Writes the simulated Panorama's inventory and health answers for a fleet of N devices to
files, byte for byte as the simulator serves them, for the decoding benchmarks.

    make_fixtures.py --devices 5000 --out DIR    # DIR/inventory.xml, DIR/health.xml
"""

import argparse
import os
import sys
import time

SIM_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "panorama-sim")
sys.path.insert(0, SIM_DIR)

import sim_answers  # noqa: E402
import sim_fleet  # noqa: E402


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--devices", type=int, default=5000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--out", required=True, help="directory that receives the two answers")
    args = p.parse_args(argv)

    answers = sim_answers.Answers(sim_fleet.Fleet(args.devices, args.seed))
    now = time.time()
    os.makedirs(args.out, exist_ok=True)
    for name, body in (("inventory.xml", answers.inventory(now)),
                       ("health.xml", answers.health(now))):
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
