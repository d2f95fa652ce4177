# SPDX-License-Identifier: Apache-2.0
"""Bluetooth LE sensor beacons and iBeacons: decode payloads, read and write captures,
run the scanning engine with Python callbacks, read the sensor log and the tags.

    import orvelant
    orvelant.configure(source="replay:capture.jsonl", fast=True)
    with orvelant.Engine(mode="sensor", on_beacon=print) as engine:
        engine.run()
"""
from ._orvelant import (  # noqa: F401
    __version__,
    CaptureEvent,
    Capture,
    CaptureWriter,
    Engine,
    History,
    Record,
    SensorPayload,
    StoreError,
    configure,
    decode_payload,
    decode_frame,
    decode_payloads,
    estimate_distance,
    log_columns,
    log_count,
    log_delete,
    log_json,
    log_records,
    log_write,
    open_capture,
    store_health,
    tag_clear,
    tag_get,
    tag_keys,
    tag_set,
)
