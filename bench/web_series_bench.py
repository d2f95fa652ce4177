#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How fast ovt serve answers for a sensor log of 1,000,000 rows of one sensor (written by
the web view's fixture writer through the library): the time until it serves (the log read
into memory), the time of one downsampled series request (the whole range at 1,000 pixel
columns, and the last hour), and `ovt log plot` of the log, beside a baseline measured in
the same run: the log's JSON export (`ovt log export`), which is what a page would get
without downsampling.

usage: bench/web_series_bench.py [--build DIR] [--rows N] [--runs N] [--home DIR]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def figures(samples):
    return "min {:.1f} / median {:.1f} / max {:.1f} ms".format(
        min(samples) * 1000, statistics.median(samples) * 1000, max(samples) * 1000)


def fetch(url):
    start = time.monotonic()
    with urllib.request.urlopen(url) as response:
        body = response.read()
    return time.monotonic() - start, body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--home", help="a home whose log has the rows already (made when missing)")
    args = parser.parse_args()
    ovt = os.path.join(args.build, "tools", "ovt", "ovt")
    fixture = os.path.join(args.build, "tests", "web", "web_log_fixture")
    home = args.home or tempfile.mkdtemp(prefix="ovt-web-bench-")
    os.makedirs(home, exist_ok=True)
    rows = int(subprocess.run([ovt, "--home", home, "log", "count"], capture_output=True, text=True, check=True).stdout)
    if rows != args.rows:
        subprocess.run([ovt, "--home", home, "log", "delete"], check=True)
        print(f"writing {args.rows} rows ...", flush=True)
        subprocess.run([fixture, home, str(args.rows), "FFE0"], check=True)

    loads, whole, hour = [], [], []
    for _ in range(args.runs):
        start = time.monotonic()
        server = subprocess.Popen([ovt, "--home", home, "serve", "--source", "simulate:1", "--http", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        loads.append(time.monotonic() - start)
        url = line.split()[1]
        try:
            for _ in range(args.runs):
                seconds, body = fetch(f"{url}api/series?key=FFE0&width=1000")
                whole.append(seconds)
                series = json.loads(body)
                last = series["to"]
                seconds, hour_body = fetch(f"{url}api/series?key=FFE0&width=1000&from={last - 3600}&to={last}")
                hour.append(seconds)
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait()
    points = len(series["metrics"]["temperature"][0])
    print(f"ovt serve until serving ({series['rows']} rows read): {figures(loads)}")
    print(f"GET /api/series whole range, 1000 columns ({points} points per metric, {len(body)} bytes): {figures(whole)}")
    print(f"GET /api/series last hour ({len(hour_body)} bytes): {figures(hour)}")

    plots = []
    report = os.path.join(home, "report.html")
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([ovt, "--home", home, "log", "plot", "--out", report], check=True)
        plots.append(time.monotonic() - start)
    print(f"ovt log plot ({os.path.getsize(report)} bytes): {figures(plots)}")
    os.remove(report)

    exports = []
    out = os.path.join(home, "export.json")
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([ovt, "--home", home, "log", "export", "--out", out], check=True)
        exports.append(time.monotonic() - start)
    print(f"baseline: ovt log export ({os.path.getsize(out)} bytes): {figures(exports)}")
    os.remove(out)


if __name__ == "__main__":
    sys.exit(main())
