"""The Python module against pure-Python baselines written with struct, in the same run.

    PYTHONPATH=build/python python3 bench/python/bench_python.py [N]

Prints one line per figure: the module's time, the baseline's, and the ratio, each the
median of 5 rounds."""
import os
import random
import statistics
import struct
import sys
import tempfile
import time

import orvelant

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = 5


def median_seconds(run):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# The payload decoder as one would write it in Python, with the texts the library gives.
# Offsets 0-12 are little-endian, 13-21 big-endian: two structs.
LITTLE = struct.Struct("<hHBBB6s")
BIG = struct.Struct(">hhh3s")


def decode_in_python(data):
    t, h, tx, battery, emergency, uid = LITTLE.unpack_from(data)
    x, y, z, tbd = BIG.unpack_from(data, 13)
    return {
        "temperature": "" if t == 0 else f"{t / 100:.2f}",
        "humidity": "" if h == 0 else f"{h / 100:.2f}",
        "tx_power": tx, "battery": battery, "emergency": emergency,
        "unique_id": "-".join(f"{b:02X}" for b in uid),
        "x_accel": str(x), "y_accel": str(y), "z_accel": str(z), "tbd": tbd.hex().upper(),
    }


NAN = float("nan")
COLUMNS = ("temperature", "humidity", "tx_power", "battery", "emergency", "unique_id", "x_accel", "y_accel", "z_accel")


def decode_batch_in_python(blob):
    """The same nine columns as decode_payloads, as lists."""
    out = {k: [] for k in COLUMNS}
    for at in range(0, len(blob), 22):
        t, h, tx, battery, emergency, uid = LITTLE.unpack_from(blob, at)
        x, y, z, _ = BIG.unpack_from(blob, at + 13)
        out["temperature"].append(t / 100 if t else NAN)
        out["humidity"].append(h / 100 if h else NAN)
        out["tx_power"].append(tx)
        out["battery"].append(battery)
        out["emergency"].append(emergency)
        out["unique_id"].append(int.from_bytes(uid, "big"))
        out["x_accel"].append(x)
        out["y_accel"].append(y)
        out["z_accel"].append(z)
    return out


def report(name, ours, baseline, per):
    print(f"{name}: {ours / per * 1e9:,.0f} ns each ({per / ours:,.0f}/s); pure Python {baseline / per * 1e9:,.0f} ns; "
          f"{baseline / ours:.1f}x faster")


def main():
    rng = random.Random(1)
    payloads = [bytes(rng.randrange(256) for _ in range(22)) for _ in range(N)]
    blob = b"".join(payloads)

    ours = median_seconds(lambda: [orvelant.decode_payload(p) for p in payloads])
    baseline = median_seconds(lambda: [decode_in_python(p) for p in payloads])
    report("decode one call at a time", ours, baseline, N)
    ours = median_seconds(lambda: orvelant.decode_payloads(blob))
    baseline = median_seconds(lambda: decode_batch_in_python(blob))
    report("decode in one batch", ours, baseline, N)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.jsonl")
        with orvelant.CaptureWriter(path) as writer:
            for i, p in enumerate(payloads):
                writer.write(orvelant.CaptureEvent(t=i * 1e-3, manufacturer_data=p, service_uuids=[f"A{i % 1000:03X}"],
                                                   rssi=-60, address="AA:BB:CC:00:00:01"))
        ours = median_seconds(lambda: sum(1 for _ in orvelant.open_capture(path)))
        columns = median_seconds(lambda: orvelant.open_capture(path).read_columns(N))
        import json
        def iterate_in_python():
            with open(path) as f:
                for line in f:
                    event = json.loads(line)
                    bytes.fromhex(event["mfg"])
        baseline = median_seconds(iterate_in_python)
        report("iterate a capture", ours, baseline, N)
        report("read a capture as columns", columns, baseline, N)
        callback_overhead(path, N)


def callback_overhead(path, n):
    """An engine replay in virtual time, in a process of its own (the platform is set once a
    process), with and without a Python callback for each record reported."""
    import subprocess
    code = f"""
import time, orvelant
orvelant.configure(source="replay:{path}", fast=True)
calls = 0
def on_beacon(record):
    global calls
    calls += 1
with orvelant.Engine(exit_time=1000, on_beacon=on_beacon if {{with_callback}} else None) as engine:
    start = time.perf_counter()
    engine.run()
    print(time.perf_counter() - start, calls)
"""
    def run(with_callback):
        times, calls = [], 0
        for _ in range(3):
            out = subprocess.run([sys.executable, "-c", code.replace("{with_callback}", str(with_callback))],
                                 capture_output=True, text=True, check=True).stdout.split()
            times.append(float(out[0]))
            calls = int(out[1])
        return statistics.median(times), calls
    with_cb, calls = run(True)
    without, _ = run(False)
    print(f"engine replay of {n:,} advertisements: {without:.2f} s without a callback, {with_cb:.2f} s with one "
          f"({calls:,} calls): {(with_cb - without) / max(calls, 1) * 1e6:.2f} us per call")


if __name__ == "__main__":
    main()
