// SPDX-License-Identifier: Apache-2.0
// The pieces of the orvelant Python module, one file each; module.cpp puts them together.
#pragma once

#include <pybind11/pybind11.h>

namespace ovt::python {

namespace py = pybind11;

void bindRecords(py::module_& m);   // records.cpp: Record, decode_payload, decode_payloads
void bindCaptures(py::module_& m);  // captures.cpp: Advertisement, open_capture, CaptureWriter
void bindPlatform(py::module_& m);  // platform.cpp: configure, the process's platform
void bindEngine(py::module_& m);    // engine.cpp: Engine, the delegate's callbacks
void bindStore(py::module_& m);     // store.cpp: the sensor log, the tags, the store's health
void bindFormats(py::module_& m);   // formats.cpp: decode_frame, estimate_distance
void bindHistory(py::module_& m);   // history.cpp: History

}  // namespace ovt::python
