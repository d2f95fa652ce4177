// Captures: any file ovt reads, as advertisements; JSON lines and btsnoop written.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "module.h"
#include "orvelant/capture/Capture.h"

namespace ovt::python {
namespace {

// The length is passed along, so zero bytes inside the data are kept instead of ending it.
py::bytes asBytes(const std::vector<std::uint8_t>& data) {
  return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

std::vector<std::uint8_t> fromBytes(const py::bytes& data) {
  // The view points into the Python object's own buffer; the return below copies out of it, so the
  // vector does not depend on `data` staying alive.
  const std::string_view view = data;
  return {view.begin(), view.end()};
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. End shares the final return, which also gives a value outside the enum a name.
const char* kindName(CaptureEvent::Kind kind) {
  switch (kind) {
    case CaptureEvent::Kind::Advertisement:
      return "adv";
    case CaptureEvent::Kind::Power:
      return "power";
    case CaptureEvent::Kind::End:
      break;
  }
  return "end";
}

// An open capture, read one event at a time; problems (bad lines, records) are kept
// for the reader to see, never only printed.
class Capture {
 public:
  explicit Capture(const std::filesystem::path& path) : problems_(std::make_shared<Problems>()) {
    // The callback captures this local pointer by value and not `this`, so the list it appends to
    // lives as long as the callback does, even if the Capture goes first.
    auto problems = problems_;
    // Read ahead on a thread of its own, so that next() mostly hands over what is read.
    source_ = readAhead(openCapture(path, [problems](const std::string& message) {
      std::lock_guard lock(problems->mutex);
      problems->list.push_back(message);
    }));
  }

  // The next event, read with the GIL held: a read ahead rarely waits, and releasing the
  // GIL for each would cost more than reading.
  bool next(CaptureEvent& event) { return source_ && source_->next(event); }

  // Up to `limit` events as columns: t, kind, rssi, and the advertisements' fields as lists.
  py::dict columns(std::size_t limit) {
    // Each pass of the loop appends one entry to each of the six columns, whatever the event's
    // kind, so index i means the same event in all of them. Keep that when adding a column.
    std::vector<double> t;
    std::vector<std::uint8_t> kind;
    std::vector<std::int16_t> rssi;
    py::list address, mfg, uuids;
    CaptureEvent event;
    // The count is tested before next() is called, so no event is taken from the source and then
    // lost at the limit. With three events left and a limit of 2, one call returns two rows, the
    // next call one, and the call after that none. A limit of 0 reads nothing, so its empty
    // columns do not mean that the capture has ended.
    for (std::size_t i = 0; i < limit && next(event); ++i) {
      t.push_back(event.t);
      // Python sees the enumerator's number, so reordering CaptureEvent::Kind would change what
      // callers of read_columns get.
      kind.push_back(static_cast<std::uint8_t>(event.kind));
      rssi.push_back(static_cast<std::int16_t>(event.advertisement.rssi));
      address.append(event.advertisement.address);
      // None stands for no manufacturer data, while data that is present but empty becomes b"".
      // Both branches are made py::object because the conditional needs one common type.
      mfg.append(event.advertisement.manufacturerData ? py::object(asBytes(*event.advertisement.manufacturerData))
                                                      : py::object(py::none()));
      uuids.append(py::cast(event.advertisement.serviceUuids));
    }
    py::dict out;
    // No owner object is passed with the pointer, so NumPy copies the values and the local vectors
    // may go when this method returns.
    out["t"] = py::array_t<double>(static_cast<py::ssize_t>(t.size()), t.data());
    out["kind"] = py::array_t<std::uint8_t>(static_cast<py::ssize_t>(kind.size()), kind.data());
    out["rssi"] = py::array_t<std::int16_t>(static_cast<py::ssize_t>(rssi.size()), rssi.data());
    out["address"] = address;
    out["manufacturer_data"] = mfg;
    out["service_uuids"] = uuids;
    return out;
  }

  std::vector<std::string> problems() const {
    // The returned copy is made before the lock is released. Waiting here with the GIL held cannot
    // deadlock, as the callback that takes this mutex never needs the GIL.
    std::lock_guard lock(problems_->mutex);
    return problems_->list;
  }
  // next() checks for the null source this leaves, so a closed capture reads as ended. Closing
  // twice does no harm, and the problems gathered so far stay readable.
  void close() { source_.reset(); }

 private:
  // Told on the read-ahead thread, read on Python's.
  struct Problems {
    std::mutex mutex;
    std::vector<std::string> list;
  };
  std::shared_ptr<Problems> problems_;
  std::unique_ptr<CaptureSource> source_;
};

// Owns the output stream and the format writer on top of it. The stream is declared first, so the
// writer is destroyed before the stream it was given, also when close() was never called.
class Writer {
 public:
  // Binary mode keeps the platform from translating line ends, which would alter btsnoop records.
  Writer(const std::filesystem::path& path, const std::string& format)
      : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
    if (format != "jsonl" && format != "btsnoop") throw py::value_error("format is \"jsonl\" or \"btsnoop\"");
    // Just two names get past the check above, so anything that is not btsnoop here is JSON lines.
    writer_.emplace(out_, format == "btsnoop" ? CaptureFormat::Btsnoop : CaptureFormat::JsonLines);
  }
  bool write(const CaptureEvent& event) { return writer_->write(event); }
  void close() {
    // Lets a `with` block end normally after an explicit close().
    if (!writer_) return;
    // The writer goes before the flush, so anything it might still put out when destroyed is
    // covered by the check below.
    writer_.reset();
    out_.flush();
    // A stream that has failed stays failed until it is cleared, so this also catches an earlier
    // write that went wrong, such as on a full disk. The writer is gone by now, so a further
    // close() returns without raising again.
    if (!out_) throw std::runtime_error("cannot write the capture");
    out_.close();
  }
  const CaptureWriter::Refusals& refused() const { return writer_->refused(); }

 private:
  std::ofstream out_;
  std::optional<CaptureWriter> writer_;
};

}  // namespace

// CaptureEvent is registered first, so that the signatures pybind11 generates for the later
// classes can show its Python name.
void bindCaptures(py::module_& m) {
  py::class_<CaptureEvent>(m, "CaptureEvent",
                           "One event of a capture: an advertisement (kind \"adv\"), a power change or its end.")
      .def(py::init([](double t, std::optional<py::bytes> mfg, std::vector<std::string> uuids, long rssi,
                       std::string address, std::map<std::string, py::bytes> serviceData,
                       std::optional<std::string> name) {
             // The kind, power state, address type, transmit power and scan response flag are not
             // set here and keep the values of a default CaptureEvent.
             CaptureEvent event;
             event.t = t;
             if (mfg) event.advertisement.manufacturerData = fromBytes(*mfg);
             event.advertisement.serviceUuids = std::move(uuids);
             event.advertisement.rssi = rssi;
             event.advertisement.address = std::move(address);
             // The argument arrives as a std::map, so entries are added in the order of their UUID
             // texts and not of the Python dict: {"FFF0": a, "180A": b} stores 180A first.
             for (auto& [uuid, data] : serviceData) event.advertisement.serviceData.push_back({uuid, fromBytes(data)});
             event.advertisement.localName = std::move(name);
             return event;
           }),
           py::kw_only(), py::arg("t") = 0.0, py::arg("manufacturer_data") = py::none(),
           py::arg("service_uuids") = std::vector<std::string>{}, py::arg("rssi") = 0, py::arg("address") = "",
           py::arg("service_data") = std::map<std::string, py::bytes>{}, py::arg("name") = py::none(),
           "An advertisement, for a writer or a simulated central.")
      .def_readonly("t", &CaptureEvent::t, "seconds from the capture's start")
      .def_property_readonly("kind", [](const CaptureEvent& e) { return kindName(e.kind); })
      .def_readonly("powered_on", &CaptureEvent::poweredOn)
      .def_property_readonly("rssi", [](const CaptureEvent& e) { return e.advertisement.rssi; })
      .def_property_readonly("address", [](const CaptureEvent& e) { return e.advertisement.address; })
      .def_property_readonly("manufacturer_data",
                             [](const CaptureEvent& e) -> std::optional<py::bytes> {
                               if (!e.advertisement.manufacturerData) return std::nullopt;
                               return asBytes(*e.advertisement.manufacturerData);
                             },
                             "company identifier first (little-endian), then the company's bytes; None: none")
      .def_property_readonly("service_uuids", [](const CaptureEvent& e) { return e.advertisement.serviceUuids; })
      .def_property_readonly("service_data",
                             [](const CaptureEvent& e) {
                               py::dict d;
                               // A UUID that occurs twice keeps its last data, as a dict has one
                               // value per key. The dict is built anew on each read, so changing
                               // it leaves the event as it was.
                               for (const auto& entry : e.advertisement.serviceData) d[py::str(entry.uuid)] = asBytes(entry.data);
                               return d;
                             })
      .def_property_readonly("name", [](const CaptureEvent& e) { return e.advertisement.localName; })
      .def_property_readonly("address_type", [](const CaptureEvent& e) { return addressTypeName(e.advertisement.addressType); })
      .def_property_readonly("tx_power_level", [](const CaptureEvent& e) { return e.advertisement.txPowerLevel; })
      .def_property_readonly("scan_response", [](const CaptureEvent& e) { return e.advertisement.scanResponse; })
      .def("__repr__", [](const CaptureEvent& e) {
        // std::to_string writes six decimals, so a power event at 1.5 seconds without an address
        // shows as <CaptureEvent power t=1.500000>.
        return "<CaptureEvent " + std::string(kindName(e.kind)) + " t=" + std::to_string(e.t) +
               (e.advertisement.address.empty() ? "" : " " + e.advertisement.address) + ">";
      });

  // A capture is its own iterator and has a single read position: a second loop goes on where the
  // first stopped, and read_columns takes its events from the same place.
  py::class_<Capture>(m, "Capture", "An open capture file: iterate it for its events.")
      .def("__iter__", [](Capture& c) -> Capture& { return c; })
      .def("__next__",
           [](Capture& c) {
             CaptureEvent event;
             if (!c.next(event)) throw py::stop_iteration();
             return event;  // moved into the Python object
           })
      .def("read_columns", &Capture::columns, py::arg("limit") = static_cast<std::size_t>(1) << 20,
           "Up to `limit` events at once as columns: NumPy arrays t, kind (0 adv, 1 power, 2 end) and rssi,\n"
           "lists address, manufacturer_data and service_uuids. An empty t: the capture has ended.")
      .def_property_readonly("problems", &Capture::problems,
                             "The lines or records that could not be read so far, each with its place.")
      .def("close", &Capture::close)
      .def("__enter__", [](Capture& c) -> Capture& { return c; })
      .def("__exit__", [](Capture& c, py::args) { c.close(); });

  // Capture is bound without a constructor, so Python code gets one through this function; the
  // unique_ptr hands ownership to the Python object.
  m.def(
      "open_capture", [](const std::filesystem::path& path) { return std::make_unique<Capture>(path); },
      py::arg("path"),
      "Opens a capture that ovt reads (JSON lines, btsnoop, pcap, pcapng, PacketLogger), recognised by its\n"
      "content. Raises OSError naming what was found when it is none.");

  // Leaving a `with` block closes the file, and __exit__ returns None, so an exception raised
  // inside the block still reaches the caller.
  py::class_<Writer>(m, "CaptureWriter", "Writes a capture as JSON lines or btsnoop.")
      .def(py::init<const std::filesystem::path&, const std::string&>(), py::arg("path"), py::arg("format") = "jsonl")
      .def("write", &Writer::write, py::arg("event"),
           "Writes `event`; False, writing nothing, for one the format cannot hold as it is.")
      .def_property_readonly("left_out",
                             [](const Writer& w) {
                               // A snapshot of the writer's counts, not a live view: read the
                               // property again after further writes.
                               py::dict d;
                               d["no_place"] = w.refused().noPlace;
                               d["rssi_out_of_range"] = w.refused().rssiOutOfRange;
                               return d;
                             })
      .def("close", &Writer::close)
      .def("__enter__", [](Writer& w) -> Writer& { return w; })
      .def("__exit__", [](Writer& w, py::args) { w.close(); });
}

}  // namespace ovt::python
