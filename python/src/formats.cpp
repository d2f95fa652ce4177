// The open beacon formats (BTHome, Eddystone, AltBeacon, Ruuvi, ATC/PVVX, iBeacon) and the
// distance estimate, as Python functions.
#include <pybind11/stl.h>

#include <string_view>

#include "module.h"
#include "orvelant/formats/BeaconFormats.h"
#include "orvelant/formats/Distance.h"

namespace ovt::python {
namespace {

// Decodes one frame of an open beacon format into a Python dict, and turns a signal strength into
// a distance and a proximity class. The frame's bytes go into a FrameView, decodeFrame fills a
// FormatReading from it, and fieldValue gives each field the Python type its kind calls for,
// falling back to text. Nothing is kept between calls, so they may come in any order.
py::object fieldValue(const FormatReading& reading, const ReadingField& field) {
  switch (field.kind) {
    case FieldKind::kNumber:
      return py::float_(field.value);
    case FieldKind::kBinary:
      return py::bool_(field.value != 0);
    case FieldKind::kEvent:
      return py::int_(static_cast<long>(field.value));
    case FieldKind::kBytes: {
      const auto bytes = reading.bytesOf(field);
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    default:
      return py::str(fieldText(reading, field));
  }
}

}  // namespace

void bindFormats(py::module_& m) {
  m.def(
      "decode_frame",
      [](const py::bytes& data, std::optional<std::uint16_t> serviceUuid, std::optional<std::uint16_t> companyId,
         const std::string& address) -> py::object {
        // Both ids given or both missing make the two sides equal, so exactly one gets through. An
        // id of 0 counts as given.
        if (serviceUuid.has_value() == companyId.has_value()) {
          throw py::value_error("give either service_uuid (service data) or company_id (manufacturer data)");
        }
        // Borrows the Python object's buffer without a copy. view.bytes points into it, so it must
        // not outlive the data argument.
        const std::string_view bytes = data;
        FrameView view;
        view.kind = serviceUuid ? FrameView::Kind::kServiceData : FrameView::Kind::kManufacturerData;
        view.id = serviceUuid ? *serviceUuid : *companyId;
        view.bytes = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
        if (!address.empty()) {
          unsigned b[6];
          // sscanf returns how many pairs it read, so a text with fewer than six is refused before
          // b is copied. The first pair becomes address[0]: 0xAA for "AA:BB:CC:DD:EE:FF".
          if (std::sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
            throw py::value_error("address: expected \"AA:BB:CC:DD:EE:FF\"");
          }
          for (std::size_t i = 0; i < 6; ++i) view.address[i] = static_cast<std::uint8_t>(b[i]);
        }
        FormatReading reading;
        const DecodeStatus status = decodeFrame(view, reading);
        // Only this status gives None. A frame decoded in part still returns a dict, and its
        // status text tells the caller so.
        if (status == DecodeStatus::kNotThisFormat) return py::none();
        py::dict fields;
        py::dict units;
        for (const ReadingField& field : reading.fieldList()) {
          fields[py::str(std::string(field.name))] = fieldValue(reading, field);
          // A field without a unit gets no key here, so units can have fewer keys than fields.
          if (!field.unit.empty()) units[py::str(std::string(field.name))] = std::string(field.unit);
        }
        py::dict out;
        out["format"] = std::string(formatName(reading.format));
        out["status"] = std::string(statusText(status));
        out["fields"] = fields;
        out["units"] = units;
        // The flag decides, not the number, so a real value of 0 is still returned as 0 and only
        // an absent one becomes None.
        out["rssi_at_one_metre"] = reading.hasRssiAtOneMetre ? py::object(py::int_(reading.rssiAtOneMetre)) : py::none();
        out["packet_id"] = reading.hasPacketId ? py::object(py::int_(reading.packetId)) : py::none();
        return out;
      },
      py::arg("data"), py::kw_only(), py::arg("service_uuid") = py::none(), py::arg("company_id") = py::none(),
      py::arg("address") = "",
      "Decodes one frame of an open beacon format: service data under its 16-bit UUID (BTHome 0xFCD2,\n"
      "Eddystone 0xFEAA, ATC/PVVX 0x181A) or manufacturer data under its company id (Ruuvi 0x0499,\n"
      "iBeacon 0x004C, AltBeacon any). A dict of format, status (\"ok\" or why only in part), fields\n"
      "(name to value), units, rssi_at_one_metre and packet_id; None when no format claims the frame.\n"
      "Encrypted BTHome frames need their key: the result's status then says so.");

  m.def(
      "estimate_distance",
      [](double rssi, int rssiAtOneMetre, double exponent, double offset) -> py::tuple {
        // The estimate may be empty; it is then passed on as it is, and the tuple still carries a
        // class. In a log-distance model with exponent 2, a signal 20 dB below the one-metre value
        // stands for 10 m.
        const auto metres = estimateDistance(rssi, rssiAtOneMetre, PathLossModel{exponent, offset});
        return py::make_tuple(metres ? py::object(py::float_(*metres)) : py::none(),
                              std::string(proximityName(classifyProximity(metres))));
      },
      py::arg("rssi"), py::arg("rssi_at_one_metre"), py::kw_only(), py::arg("exponent") = 2.0,
      py::arg("offset") = 0.0,
      "Metres from one RSSI by the log-distance model, and the proximity class (immediate below 0.5 m,\n"
      "near below 3 m, far beyond, unknown without an estimate): (metres or None, class).");
}

}  // namespace ovt::python
