#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""CPU per advertisement of ovt gateway: a capture of the simulated fleet (100 sensors,
10 minutes, made by ovt record) replayed in virtual time by `ovt gateway` publishing to a
mosquitto of its own on loopback (raw batches; events and throttled retained states
through the outbox), beside the same capture replayed by `ovt scan --format jsonl` into
/dev/null (the engine without the broker). Prints the gateway's and the scan's
user+system CPU per advertisement, min/median/max of the runs, and the bytes each wrote
to the block device per advertisement (the kernel's count of the process's writes;
the scan with --log as the yardstick of a store that keeps the readings).

usage: bench/fleet_gateway_bench.py [--ovt PATH] [--runs N]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv, stdout=subprocess.DEVNULL):
    """Runs argv; gives its user+system CPU seconds and the bytes it wrote to the disk."""
    child = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return usage.ru_utime + usage.ru_stime, usage.ru_oublock * 512


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ovt", default=os.path.join(here, "..", "build", "tools", "ovt", "ovt"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "fleet.jsonl")
        subprocess.run([args.ovt, "--home", os.path.join(tmp, "rec"), "record", "--out", capture, "--source",
                        "simulate:100", "--fast", "--duration", "600", "--seed", "1"], check=True,
                       stdout=subprocess.DEVNULL)
        adverts = sum(1 for line in open(capture) if '"adv"' in line)
        port = free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n")
        broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            gateway, scan, written, logWritten = [], [], [], []
            for run_index in range(args.runs):
                home = os.path.join(tmp, f"gw{run_index}")
                seconds, bytes_written = run([args.ovt, "--home", home, "gateway", "--mqtt",
                                              f"mqtt://127.0.0.1:{port}/bench", "--gateway-id", f"gw{run_index}",
                                              "--source", "replay:" + capture, "--fast", "--duration", "601",
                                              "--no-discovery", "--drain", "60"])
                gateway.append(seconds)
                written.append(bytes_written)
                scan.append(run([args.ovt, "--home", os.path.join(tmp, f"scan{run_index}"), "scan", "--source",
                                 "replay:" + capture, "--fast", "--format", "jsonl"])[0])
                logWritten.append(run([args.ovt, "--home", os.path.join(tmp, f"log{run_index}"), "scan", "--source",
                                       "replay:" + capture, "--fast", "--format", "jsonl", "--log"])[1])
        finally:
            broker.terminate()
            broker.wait()
    def show(name, seconds):
        per = sorted(s / adverts * 1e6 for s in seconds)
        print(f"{name}: {per[0]:.1f} / {statistics.median(per):.1f} / {per[-1]:.1f} us CPU per advertisement "
              f"(min/median/max of {len(per)}, {adverts} advertisements)")
    show("ovt gateway (to mosquitto)", gateway)
    show("ovt scan (no broker)     ", scan)
    print(f"gateway/scan (medians): {statistics.median(gateway) / statistics.median(scan):.1f}")
    print(f"bytes written per advertisement (median): ovt gateway {statistics.median(written) / adverts:.0f}, "
          f"ovt scan --log {statistics.median(logWritten) / adverts:.0f}")


if __name__ == "__main__":
    main()
