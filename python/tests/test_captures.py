import json
import os

import numpy as np
import pytest

import orvelant
from conftest import CAPTURES, PAYLOAD

SENSORS = os.path.join(CAPTURES, "sensors.jsonl")


def test_a_capture_iterates_as_its_lines_say():
    with open(SENSORS) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    with orvelant.open_capture(SENSORS) as capture:
        events = list(capture)
        assert capture.problems == []
    assert [e.kind for e in events] == [line["type"] for line in lines]
    for event, line in zip(events, lines):
        if line["type"] == "adv":
            assert event.rssi == line["rssi"]
            assert event.manufacturer_data == bytes.fromhex(line["mfg"])
            assert event.service_uuids == line["uuids"]


def test_columns_hold_the_same_events():
    events = list(orvelant.open_capture(SENSORS))
    columns = orvelant.open_capture(SENSORS).read_columns()
    np.testing.assert_allclose(columns["t"], [e.t for e in events])
    assert list(columns["rssi"]) == [e.rssi for e in events]
    assert columns["manufacturer_data"] == [e.manufacturer_data for e in events]


@pytest.mark.parametrize("format", ["jsonl", "btsnoop"])
def test_written_captures_read_back(tmp_path, format):
    path = tmp_path / f"out.{format}"
    advertisement = orvelant.CaptureEvent(t=1.5, manufacturer_data=b"\xff\xff" + PAYLOAD, service_uuids=["FFE0"],
                                          rssi=-61, address="C1:02:03:04:05:06",
                                          service_data={"FCD2": b"\x40\x02\xca\x09"}, name="ATC_1")
    with orvelant.CaptureWriter(path, format) as writer:
        assert writer.write(advertisement)
        assert not writer.write(orvelant.CaptureEvent(rssi=300)) or format == "jsonl"
    back = [e for e in orvelant.open_capture(path) if e.kind == "adv"]
    assert back[0].manufacturer_data == advertisement.manufacturer_data
    assert back[0].service_data == {"FCD2": b"\x40\x02\xca\x09"}
    assert back[0].name == "ATC_1"
    assert back[0].rssi == -61


def test_a_file_that_is_no_capture_and_bad_lines_say_why(tmp_path):
    gz = tmp_path / "x.gz"
    gz.write_bytes(b"\x1f\x8b\x08\x00" + b"\x00" * 20)
    with pytest.raises(RuntimeError, match="gzip"):
        orvelant.open_capture(gz)
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"t": 0, "type": "adv", "rssi": -60}\n{"t": 1, "type": "adv", "rssi": -300}\n')
    capture = orvelant.open_capture(bad)
    assert len(list(capture)) == 1
    assert len(capture.problems) == 1 and "line 2" in capture.problems[0]
