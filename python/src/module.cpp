// SPDX-License-Identifier: Apache-2.0
// import orvelant: the library's C++ API in Python's own terms.
#include "module.h"

PYBIND11_MODULE(_orvelant, m) {
  m.doc() = "Bluetooth LE sensor beacons and iBeacons: payloads, captures, the engine, the sensor log and tags.";
  m.attr("__version__") = OVT_MODULE_VERSION;
  ovt::python::bindRecords(m);
  ovt::python::bindCaptures(m);
  ovt::python::bindPlatform(m);
  ovt::python::bindEngine(m);
  ovt::python::bindStore(m);
  ovt::python::bindFormats(m);
  ovt::python::bindHistory(m);
}
