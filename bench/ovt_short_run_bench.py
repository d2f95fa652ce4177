#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Wall time of short ovt commands, whole process from start to exit: decoding one payload,
counting an empty log, replaying ten advertisements (`scan --fast` and `record --fast`).
Each is run in turn with a baseline, the trivial process `true`, and timed pair by pair;
prints min/median/max of each and of the difference to `true`.

usage: bench/ovt_short_run_bench.py [--ovt PATH] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PAYLOAD = "2909D711C56400001A2B3C4D5EFF38001003E801020A"


def wall(argv):
    start = time.monotonic()
    status = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    seconds = time.monotonic() - start
    if status != 0:
        sys.exit(f"failed ({status}): {' '.join(argv)}")
    return seconds


def spread(values):
    return f"{min(values) * 1e3:6.1f} / {statistics.median(values) * 1e3:6.1f} / {max(values) * 1e3:6.1f} ms"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ovt", default=os.path.join(here, "..", "build-demo", "tools", "ovt", "ovt"))
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="ovt-bench-")
    try:
        capture = os.path.join(work, "ten.jsonl")
        with open(os.path.join(here, "..", "examples", "captures", "sensors.jsonl"), "rb") as source, \
                open(capture, "wb") as kept:
            for count, line in enumerate(source):
                if count == 10:
                    break
                kept.write(line)
        home = os.path.join(work, "home")
        commands = {
            "ovt decode (one payload)": [args.ovt, "decode", PAYLOAD],
            "ovt log count (empty log)": [args.ovt, "--home", home, "log", "count"],
            "ovt scan --fast (10 advertisements)": [args.ovt, "--home", home, "scan", "--source", f"replay:{capture}",
                                                    "--fast", "--format", "jsonl"],
            "ovt record --fast (10 advertisements)": [args.ovt, "record", "--source", f"replay:{capture}", "--fast",
                                                      "--out", os.path.join(work, "again.jsonl")],
        }
        baseline = ["true"]
        print(f"{'command':40} {'wall min / median / max':>28} {'minus `true`, min / median / max':>34}")
        for name, argv in commands.items():
            wall(argv)  # warm-up
            times, extra = [], []
            for _ in range(args.runs):
                a = wall(argv)
                b = wall(baseline)
                times.append(a)
                extra.append(a - b)
            print(f"{name:40} {spread(times):>28} {spread(extra):>34}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
