# SPDX-License-Identifier: Apache-2.0
"""The engine through Python, on the simulated and replay backends in virtual time."""
import os

from conftest import CAPTURES, PAYLOAD

SIMULATED = f"""
import orvelant
orvelant.configure(source="simulated", fast=True)
PAYLOAD = bytes.fromhex("{PAYLOAD.hex()}")
def advertisement(emergency=0):
    data = bytearray(PAYLOAD)  # the sensors' manufacturer data is the payload itself
    data[6] = emergency
    return orvelant.CaptureEvent(manufacturer_data=bytes(data), service_uuids=["FFE0"], rssi=-60, address="AA:BB:CC:00:00:01")
"""


def test_a_sensor_is_new_then_lost_after_the_exit_time_on_the_manual_clock(python):
    out = python(SIMULATED + """
import threading
seen = []
main = threading.get_ident()
def on_beacon(record):
    seen.append((record.uuid, record.status, record.temperature, threading.get_ident() != main))
with orvelant.Engine(exit_time=5, on_beacon=on_beacon) as engine:
    engine.inject(advertisement())
    engine.advance(4.9)
    print("before", seen)
    engine.advance(0.2)
    print("after", seen)
""")
    assert out[0] == "before [('FFE0', 1, '23.45', True)]"
    assert out[1] == "after [('FFE0', 1, '23.45', True), ('FFE0', 2, '23.45', True)]"


def test_emergency_and_bytes_callbacks(python):
    out = python(SIMULATED + """
emergencies, texts = [], []
with orvelant.Engine(on_emergency=lambda r: emergencies.append(r.emergency), on_bytes=texts.append) as engine:
    engine.inject(advertisement(emergency=1))
print(emergencies, texts[0][:3], len(texts[0]))
""")
    assert out == ["[1] ['29', '09', 'D7'] 22"]


def test_a_callback_that_raises_stops_the_run_and_its_exception_reaches_the_caller(python):
    out = python(f"""
import orvelant
orvelant.configure(source="replay:{os.path.join(CAPTURES, 'sensors.jsonl')}", fast=True)
calls = 0
def on_beacon(record):
    global calls
    calls += 1
    raise ValueError("bad callback " + record.uuid)
try:
    with orvelant.Engine(on_beacon=on_beacon) as engine:
        engine.run()
except ValueError as e:
    print("raised", e, calls)
""")
    assert out == ["raised bad callback A003 2"]  # the stop at the with block's end reports it lost


def test_a_scan_stopped_from_inside_a_callback(python):
    out = python(f"""
import orvelant
orvelant.configure(source="replay:{os.path.join(CAPTURES, 'sensors.jsonl')}", fast=True)
statuses = []
engine = orvelant.Engine(on_beacon=lambda r: (statuses.append(r.status), engine.stop() if len(statuses) == 1 else None))
with engine:
    engine.run()
print(statuses)
""")
    assert out == ["[1, 2]"]  # the one record, then lost by the stop; the replay ends there


def test_a_replay_logs_and_the_log_reads_back_as_records_and_columns(python):
    out = python(f"""
import orvelant
orvelant.configure(source="replay:{os.path.join(CAPTURES, 'sensors.jsonl')}", fast=True)
reported = []
with orvelant.Engine(log_readings=True, on_beacon=lambda r: reported.append((r.uuid, r.status))) as engine:
    engine.run()
records = orvelant.log_records()
columns = orvelant.log_columns()
print(orvelant.log_count(), len(records), len(columns["rssi"]), sorted({{u for u, _ in reported}}))
print(orvelant.store_health()["state"], orvelant.log_json()[:1])
orvelant.log_delete()
print(orvelant.log_count())
""")
    count, records, columns, uuids = out[0].split(" ", 3)
    assert int(count) > 0 and count == records == columns
    assert uuids == "['A000', 'A001', 'A002', 'A003']"
    assert out[1] == "ready b'['"
    assert out[2] == "0"


def test_tags_and_a_store_that_cannot_be_opened(python, tmp_path):
    out = python("""
import orvelant
orvelant.tag_set("k", b"\\x00\\x01")
orvelant.tag_set("none", None)
print(orvelant.tag_get("k"), orvelant.tag_get("none"), orvelant.tag_get("missing"), sorted(orvelant.tag_keys()))
orvelant.tag_clear()
print(orvelant.tag_keys())
""")
    assert out == ["b'\\x00\\x01' None None ['k', 'none']", "[]"]
    (tmp_path / "refused").mkdir()
    (tmp_path / "refused" / "ServiceModel.sqlite").write_text("not a store")
    out = python(f"""
import orvelant
orvelant.configure(home="{tmp_path / 'refused'}")
try:
    orvelant.log_count()
except orvelant.StoreError as e:
    print(type(e).__mro__[1].__name__, str(e).startswith("cannot count the sensor log: "))
""")
    assert out == ["OSError True"]


def test_configure_comes_once(python):
    out = python("""
import orvelant
orvelant.configure(source="simulated")
try:
    orvelant.configure(source="simulated")
except RuntimeError as e:
    print("refused")
try:
    orvelant.Engine(mode="ibeacon")
except ValueError as e:
    print(e)
""")
    assert out == ["refused", "iBeacon mode needs the proximity uuid"]


def test_the_history_of_a_replay_reads_back_as_arrays(python):
    out = python(f"""
import orvelant
orvelant.configure(source="replay:{os.path.join(CAPTURES, 'sensors.jsonl')}", fast=True, start_time=1.7e9)
history = orvelant.History(read_only=False)
with orvelant.Engine(on_beacon=history.record) as engine:
    engine.run()
assert history.flush()
keys = sorted(d["key"] for d in history.devices())
points = history.read("A000", "temperature", 1.7e9, 1.7e9 + 3600)
stats = history.stats()
print(keys, points["tier"], len(points["time"]) > 0, bool((points["min"] <= points["value"]).all()))
print(stats["tiers"]["raw"]["rows"] > 0, stats["points_lost"])
try:
    history.read("A000", "pressure", 0, 1)
except ValueError as e:
    print(e)
""")
    assert out[0] == "['A000', 'A001', 'A002', 'A003'] raw True True"
    assert out[1] == "True 0"
    assert out[2] == 'unknown metric: "pressure"'
