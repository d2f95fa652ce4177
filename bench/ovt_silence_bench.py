#!/usr/bin/env python3
"""Mass silence in virtual time: a capture of N sensors (100,000) each heard once, evenly
within 1 s and in random order, then nothing until 10 s, replayed with `ovt scan --fast
--format jsonl` into /dev/null, so that every sensor is reported lost. Baseline in the same
run, in turn with it: the same replay with `--exit-time 1000`, where nobody is lost. Prints
the wall time of each and the ratio pair by pair (min / median / max).

usage: bench/ovt_silence_bench.py [--ovt PATH] [--sensors N] [--runs N]
"""
import argparse
import os
import random
import shutil
import statistics
import tempfile

from ovt_short_run_bench import PAYLOAD, wall


def spread(values, unit=""):
    return f"{min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}{unit}"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ovt", default=os.path.join(here, "..", "build", "tools", "ovt", "ovt"))
    parser.add_argument("--sensors", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="ovt-bench-")
    try:
        capture = os.path.join(work, "silence.jsonl")
        sensors = list(range(args.sensors))
        random.Random(19).shuffle(sensors)
        with open(capture, "w") as out:
            for i, sensor in enumerate(sensors):
                out.write(f'{{"t":{i / args.sensors:.6f},"type":"adv","mfg":"{PAYLOAD}",'
                          f'"uuids":["{0x10000000 + sensor:08X}"],"rssi":-60}}\n')
            out.write('{"t":10,"type":"end"}\n')
        home = os.path.join(work, "home")

        def scan(*options):
            return [args.ovt, "--home", home, "scan", "--source", f"replay:{capture}", "--fast", "--format", "jsonl",
                    *options]

        lost, kept = scan("--exit-time", "5"), scan("--exit-time", "1000")
        wall(lost)  # warm-up
        a, b = [], []
        for _ in range(args.runs):
            a.append(wall(lost))
            b.append(wall(kept))
        print(f"{args.sensors:,} sensors heard within 1 s, silent until 10 s, ovt scan --fast:")
        print(f"  every sensor lost (--exit-time 5):     {spread(a, ' s')}")
        print(f"  baseline, nobody lost (--exit-time 1000): {spread(b, ' s')}")
        print(f"  ratio pair by pair: {spread([x / y for x, y in zip(a, b)], 'x')}; "
              f"difference {spread([x - y for x, y in zip(a, b)], ' s')}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
