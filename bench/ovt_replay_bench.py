#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Replay throughput of ovt scan: a capture of 1,000,000 advertisements from 1,000 sensors
(made by ovt record from the simulated fleet, not kept in the repository) replayed with
`ovt scan --fast --format jsonl` into a file. Prints advertisements per second and peak
memory, beside a baseline measured in the same run: the same capture replayed to
`ovt record` (reading and writing captures, no engine).

usage: bench/ovt_replay_bench.py [--ovt PATH] [--sensors N] [--advertisements N] [--runs N]
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run(argv, stdout_path):
    """Runs argv with stdout to a file; gives (seconds, peak RSS in KiB)."""
    with open(stdout_path, "wb") as out:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdout=out)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return seconds, usage.ru_maxrss


def best(argv, stdout_path, runs):
    return min((run(argv, stdout_path) for _ in range(runs)), key=lambda r: r[0])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ovt", default=os.path.join(here, "..", "build-demo", "tools", "ovt", "ovt"))
    parser.add_argument("--sensors", type=int, default=1000)
    parser.add_argument("--advertisements", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="ovt-bench-")
    try:
        # The fleet advertises about once a second per sensor; make a little more, keep the count asked for.
        generated = os.path.join(work, "generated.jsonl")
        capture = os.path.join(work, "capture.jsonl")
        duration = math.ceil(args.advertisements / args.sensors * 1.01) + 2
        subprocess.run([args.ovt, "record", "--source", f"simulate:{args.sensors}", "--seed", "1", "--fast",
                        "--duration", str(duration), "--out", generated], check=True)
        with open(generated, "rb") as source, open(capture, "wb") as kept:
            for count, line in enumerate(source):
                if count == args.advertisements:
                    break
                kept.write(line)
        size = os.path.getsize(capture)
        print(f"capture: {args.advertisements:,} advertisements from {args.sensors:,} sensors ({size / 1e6:.1f} MB)")

        home = os.path.join(work, "home")
        output = os.path.join(work, "scan.jsonl")
        scan = best([args.ovt, "--home", home, "scan", "--source", f"replay:{capture}", "--fast", "--format", "jsonl"],
                    output, args.runs)
        baseline = best([args.ovt, "record", "--source", f"replay:{capture}", "--fast", "--out",
                         os.path.join(work, "again.jsonl")], os.devnull, args.runs)
        for name, (seconds, rss) in (("ovt scan --fast --format jsonl > file", scan),
                                     ("baseline: ovt record --fast (replay, no engine)", baseline)):
            print(f"{name}: best of {args.runs}: {seconds:.2f} s, {args.advertisements / seconds:,.0f} advertisements/s, "
                  f"peak RSS {rss / 1024:.1f} MiB")
        print(f"scan output: {os.path.getsize(output) / 1e6:.0f} MB; scan time / baseline time: {scan[0] / baseline[0]:.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
