import random

import numpy as np
import pytest

import orvelant
from conftest import PAYLOAD


def test_a_payload_decodes_into_its_ten_entries():
    p = orvelant.decode_payload(PAYLOAD)
    assert (p.temperature, p.humidity, p.tx_power, p.battery, p.emergency) == ("23.45", "45.67", 197, 100, 0)
    assert (p.unique_id, p.x_accel, p.y_accel, p.z_accel, p.tbd) == ("00-1A-2B-3C-4D-5E", "-200", "16", "1000", "01020A")
    assert orvelant.decode_payload(PAYLOAD + b"\xff") == p  # bytes after the 22 are ignored
    assert orvelant.decode_payload(PAYLOAD[:21]) is None


def test_the_batch_gives_what_one_call_at_a_time_gives():
    rng = random.Random(7)
    payloads = [bytes(rng.randrange(256) for _ in range(22)) for _ in range(500)]
    columns = orvelant.decode_payloads(b"".join(payloads))
    assert all(len(column) == 500 for column in columns.values())
    for i, data in enumerate(payloads):
        one = orvelant.decode_payload(data)
        expected_temperature = float(one.temperature) if one.temperature else np.nan
        np.testing.assert_equal(columns["temperature"][i], expected_temperature)
        assert columns["x_accel"][i] == int(one.x_accel)
        assert columns["battery"][i] == one.battery
        assert columns["unique_id"][i] == int(one.unique_id.replace("-", ""), 16)
    # An (N, 22) array and a wider stride read the same payloads.
    as_array = np.frombuffer(b"".join(payloads), dtype=np.uint8).reshape(500, 22)
    np.testing.assert_array_equal(orvelant.decode_payloads(as_array)["z_accel"], columns["z_accel"])
    padded = b"".join(data + b"\x00\x00" for data in payloads)
    np.testing.assert_array_equal(orvelant.decode_payloads(padded, stride=24)["humidity"], columns["humidity"])


@pytest.mark.parametrize("data, stride, message", [
    (b"\x00" * 23, 22, "whole number of payloads"),
    (b"\x00" * 40, 20, "at least 22"),
    (np.zeros((2, 22), dtype=np.uint16), 22, "uint8"),
])
def test_a_batch_of_the_wrong_shape_is_refused(data, stride, message):
    with pytest.raises(ValueError, match=message):
        orvelant.decode_payloads(data, stride=stride)


def test_open_formats_decode_through_python():
    # BTHome v2: temperature 25.06 °C, humidity 50.55 % (bthome.io's format page).
    bthome = orvelant.decode_frame(bytes.fromhex("4002CA0903BF13"), service_uuid=0xFCD2)
    assert bthome["format"] == "bthome"
    assert bthome["fields"]["temperature"] == pytest.approx(25.06)
    assert bthome["fields"]["humidity"] == pytest.approx(50.55)
    assert bthome["units"]["temperature"] == "°C"
    assert orvelant.decode_frame(b"\x00\x01", company_id=0x1234) is None
    with pytest.raises(ValueError):
        orvelant.decode_frame(b"", service_uuid=1, company_id=2)


def test_distance_and_proximity():
    metres, proximity = orvelant.estimate_distance(-59, -59)
    assert metres == pytest.approx(1.0) and proximity == "near"
    metres, proximity = orvelant.estimate_distance(-79, -59, exponent=2.0)
    assert metres == pytest.approx(10.0) and proximity == "far"
    assert orvelant.estimate_distance(0, -59) == (None, "unknown")
