// Records and the 22-byte sensor payload.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstring>

#include "module.h"
#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/SensorPayload.h"

namespace ovt::python {
namespace {

// Exposes device records and decoded sensor payloads to Python, one at a time or in bulk. A Record
// wraps the library's model object and as_dict copies its fields out; a single payload becomes a
// SensorPayload of texts and numbers. For many payloads, decode_payloads checks the shape of the
// buffer, then decodeColumns fills one NumPy array per quantity without holding the GIL.
double seconds(const Date& date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// Copies the fields as they are at the time of the call, under the same keys as the Record
// properties. A missing status date becomes None.
py::dict recordDict(const OVTBeaconDataModel& r) {
  py::dict d;
  d["beacon_type"] = r.beaconType();
  d["beacon_id"] = r.beaconId();
  d["uuid"] = r.uuid();
  d["major"] = r.major();
  d["minor"] = r.minor();
  d["rssi"] = r.rssi();
  d["tx_power"] = r.txPower();
  d["status"] = r.status();
  d["status_updated"] = r.statusUpdatedDate() ? py::cast(seconds(*r.statusUpdatedDate())) : py::none();
  d["emergency"] = r.emergency();
  d["battery"] = r.battery();
  d["temperature"] = r.temperature();
  d["humidity"] = r.humidity();
  d["unique_id"] = r.uniqueId();
  d["tbd"] = r.tbd();
  d["x_accel"] = r.xAccel();
  d["y_accel"] = r.yAccel();
  d["z_accel"] = r.zAccel();
  return d;
}

// Returns a view into the bytes object, not a copy, so the caller must keep that object alive
// while it uses the span. decode_payload does so, as its argument outlives the call.
std::span<const std::uint8_t> bytesOf(const py::bytes& data) {
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(data.ptr(), &buffer, &size);
  return {reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(size)};
}

// Columns of many payloads: `data` holds `count` payloads of `stride` bytes each.
py::dict decodeColumns(const std::uint8_t* data, std::size_t count, std::size_t stride) {
  // Every array has count elements, one per payload, and the loop below writes each of them, since
  // new arrays start uninitialized. A count of 0 gives empty columns.
  py::array_t<double> temperature(count), humidity(count);
  py::array_t<std::int16_t> x(count), y(count), z(count);
  py::array_t<std::uint8_t> battery(count), txPower(count), emergency(count);
  py::array_t<std::uint64_t> uniqueId(count);
  {
    // The views are taken while the GIL is still held; after that the loop writes through them to
    // raw memory and needs no Python call.
    auto t = temperature.mutable_unchecked<1>();
    auto h = humidity.mutable_unchecked<1>();
    auto ax = x.mutable_unchecked<1>();
    auto ay = y.mutable_unchecked<1>();
    auto az = z.mutable_unchecked<1>();
    auto b = battery.mutable_unchecked<1>();
    auto p = txPower.mutable_unchecked<1>();
    auto e = emergency.mutable_unchecked<1>();
    auto u = uniqueId.mutable_unchecked<1>();
    // Declared last in this block, so the GIL is back before the dict is built. No Python object
    // may be created or released while it is in force.
    py::gil_scoped_release unlocked;
    SensorReading r;
    for (std::size_t i = 0; i < count; ++i) {
      // Only the first kSensorPayloadSize bytes of each stride are read, the rest is skipped. With
      // a stride of 32, payload 2 starts at byte 64 and bytes 64 to 85 are decoded.
      readSensorPayload(std::span(data + i * stride, kSensorPayloadSize), r);
      // Both bytes 0 mean none, as the texts' "" does.
      t(i) = r.temperature == 0 ? std::nan("") : r.temperature / 100.0;
      // The raw value is in hundredths: 4567 becomes 45.67. A raw 0 becomes NaN, so a reading of
      // exactly 0 can't be told from none.
      h(i) = r.humidity == 0 ? std::nan("") : r.humidity / 100.0;
      ax(i) = r.xAccel;
      ay(i) = r.yAccel;
      az(i) = r.zAccel;
      b(i) = r.battery;
      p(i) = r.txPower;
      e(i) = r.emergency;
      std::uint64_t id = 0;
      // Folds the id with its first byte as the highest: 00 1A 2B 3C 4D 5E becomes 0x001A2B3C4D5E.
      // The shift binds tighter than the or, so no brackets are needed.
      for (const std::uint8_t byte : r.uniqueId) id = id << 8 | byte;
      u(i) = id;
    }
  }
  py::dict out;
  out["temperature"] = temperature;
  out["humidity"] = humidity;
  out["x_accel"] = x;
  out["y_accel"] = y;
  out["z_accel"] = z;
  out["battery"] = battery;
  out["tx_power"] = txPower;
  out["emergency"] = emergency;
  out["unique_id"] = uniqueId;
  return out;
}

}  // namespace

void bindRecords(py::module_& m) {
  // The holder is a shared_ptr, so a model shared by the library reaches Python without being
  // copied and stays alive as long as either side holds it. No constructor is bound, so Python
  // code can't create a Record.
  py::class_<OVTBeaconDataModel, std::shared_ptr<OVTBeaconDataModel>>(
      m, "Record", "One device's state as the engine keeps it: its 18 fields, read-only.")
      .def_property_readonly("beacon_type", &OVTBeaconDataModel::beaconType, "1 sensor, 2 iBeacon, 0 none")
      .def_property_readonly("beacon_id", &OVTBeaconDataModel::beaconId)
      .def_property_readonly("uuid", &OVTBeaconDataModel::uuid, "a sensor's service UUID, a beacon's proximity UUID")
      .def_property_readonly("major", &OVTBeaconDataModel::major)
      .def_property_readonly("minor", &OVTBeaconDataModel::minor)
      .def_property_readonly("rssi", &OVTBeaconDataModel::rssi)
      .def_property_readonly("tx_power", &OVTBeaconDataModel::txPower)
      .def_property_readonly("status", &OVTBeaconDataModel::status, "1 present, 2 lost, 0 none")
      .def_property_readonly(
          "status_updated",
          [](const OVTBeaconDataModel& r) -> std::optional<double> {
            // Tested first because the date is dereferenced below; the empty optional reaches
            // Python as None.
            if (!r.statusUpdatedDate()) return std::nullopt;
            return seconds(*r.statusUpdatedDate());
          },
          "seconds since 1970 of the last change of status, or None")
      .def_property_readonly("emergency", &OVTBeaconDataModel::emergency)
      .def_property_readonly("battery", &OVTBeaconDataModel::battery)
      .def_property_readonly("temperature", &OVTBeaconDataModel::temperature, "\"23.45\" (°C), or None")
      .def_property_readonly("humidity", &OVTBeaconDataModel::humidity, "\"45.67\" (%), or None")
      .def_property_readonly("unique_id", &OVTBeaconDataModel::uniqueId, "\"00-1A-2B-3C-4D-5E\", or None")
      .def_property_readonly("tbd", &OVTBeaconDataModel::tbd)
      .def_property_readonly("x_accel", &OVTBeaconDataModel::xAccel)
      .def_property_readonly("y_accel", &OVTBeaconDataModel::yAccel)
      .def_property_readonly("z_accel", &OVTBeaconDataModel::zAccel)
      .def("as_dict", [](const OVTBeaconDataModel& r) { return recordDict(r); }, "The 18 fields as a dict.")
      .def("__repr__", [](const OVTBeaconDataModel& r) {
        // The uuid is optional, so a record without one still prints, with "?" in its place.
        return "<Record " + r.uuid().value_or("?") + " status " + std::to_string(r.status()) + ">";
      });

  // Defining __eq__ without __hash__ makes these objects unhashable in Python, so they can be
  // compared but not put in a set or used as dict keys.
  py::class_<SensorPayload>(m, "SensorPayload", "The ten entries of one 22-byte sensor payload, as texts and numbers.")
      .def_readonly("temperature", &SensorPayload::temperature, "\"23.45\"; \"\" when both bytes are 0")
      .def_readonly("humidity", &SensorPayload::humidity, "\"45.67\"; \"\" when both bytes are 0")
      .def_readonly("tx_power", &SensorPayload::txPower)
      .def_readonly("battery", &SensorPayload::battery)
      .def_readonly("emergency", &SensorPayload::emergency)
      .def_readonly("unique_id", &SensorPayload::uniqueId)
      .def_readonly("x_accel", &SensorPayload::xAccel)
      .def_readonly("y_accel", &SensorPayload::yAccel)
      .def_readonly("z_accel", &SensorPayload::zAccel)
      .def_readonly("tbd", &SensorPayload::tbd)
      .def("__eq__", [](const SensorPayload& a, const SensorPayload& b) { return a == b; })
      .def("__repr__", [](const SensorPayload& p) {
        return "<SensorPayload " + p.uniqueId + " temperature " + p.temperature + ">";
      });

  m.def(
      "decode_payload",
      [](const py::bytes& data) -> std::optional<SensorPayload> { return decodeSensorPayload(bytesOf(data)); },
      py::arg("data"),
      "Decodes the first 22 bytes of a sensor's manufacturer payload; None when shorter.");

  m.def(
      "decode_payloads",
      [](py::buffer data, std::size_t stride) {
        // Keeps the buffer exported until the lambda returns, so that a bytearray, for example,
        // can't be resized while decodeColumns reads it without the GIL.
        const py::buffer_info info = data.request();
        if (info.itemsize != 1) throw py::value_error("payloads must be bytes (a buffer of uint8)");
        std::size_t size = static_cast<std::size_t>(info.size);
        if (info.ndim == 2) {
          // For a 2-D array the row length replaces the stride argument: shape (1000, 22) gives
          // stride 22 and 1000 payloads.
          stride = static_cast<std::size_t>(info.shape[1]);
          // decodeColumns walks memory in a straight line, so rows must follow each other without
          // gaps. A transposed array or one with columns sliced off has other strides and is
          // refused.
          if (info.strides[1] != 1 || info.strides[0] != static_cast<py::ssize_t>(stride)) {
            throw py::value_error("a 2-D array of payloads must be C-contiguous");
          }
        } else if (info.ndim != 1) {
          throw py::value_error("payloads come as one buffer of N * stride bytes or an (N, stride) array");
        }
        // Must come before the remainder below: it also rules out a stride of 0, which would
        // divide by zero, and guarantees that each row holds a full payload.
        if (stride < kSensorPayloadSize) throw py::value_error("stride must be at least 22 bytes");
        // With stride 22, 44 bytes are two payloads and 45 are refused, so the last payload can't
        // run past the end. An empty buffer passes and gives empty columns.
        if (size % stride != 0) throw py::value_error("the buffer's size is not a whole number of payloads");
        return decodeColumns(static_cast<const std::uint8_t*>(info.ptr), size / stride, stride);
      },
      py::arg("data"), py::arg("stride") = kSensorPayloadSize,
      "Decodes many payloads at once: `data` is one buffer of N payloads of `stride` bytes (or an (N, 22)\n"
      "uint8 array). Returns a dict of NumPy arrays: temperature and humidity as floats (NaN where the\n"
      "payload says none), the accelerations, battery, tx_power, emergency, and unique_id as a 48-bit integer.");
}

}  // namespace ovt::python
