// SPDX-License-Identifier: Apache-2.0
// The history: every device's readings over months, as NumPy arrays by time range.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "module.h"
#include "orvelant/history/History.h"
#include "orvelant/platform/Platform.h"
#include "process_platform.h"

namespace ovt::python {
namespace {

// Opens a history store and hands its devices, points and statistics to Python as lists, dicts and
// NumPy arrays. Each query first collects plain C++ values with the GIL released, so that other
// Python threads run during the store's work, then takes the GIL back to build the Python objects.
// Times cross the boundary as seconds since 1970, converted by seconds() on the way out and
// dateOf() on the way in.
double seconds(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// The inverse of seconds(). The cast drops whatever is finer than Date's own tick, so a time may
// not come back as exactly the same double.
Date dateOf(double seconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

// Finds the enum value whose name equals the text, by trying 0 to Count - 1, so the enum must be
// numbered from 0 without gaps. The match is exact, case included. The error is a C++ exception
// that touches no Python object until it is translated, so it may be thrown with the GIL released,
// as read() does for the tier.
template <typename Enum, std::size_t Count, typename Name>
Enum named(const std::string& text, Name&& name, const char* what) {
  for (std::size_t i = 0; i < Count; ++i) {
    if (name(static_cast<Enum>(i)) == text) return static_cast<Enum>(i);
  }
  throw py::value_error(std::string("unknown ") + what + ": \"" + text + "\"");
}

// Owns one open History. The constructor throws when opening fails, so the methods use history_
// without testing it.
class PyHistory {
 public:
  PyHistory(std::optional<std::filesystem::path> home, bool readOnly) {
    // Must come before Platform::current() is read. From here on configure() is refused, even when
    // a home of its own is given.
    ensureConfigured();
    HistoryOptions options;
    options.readOnly = readOnly;
    std::string error;
    history_ = History::open(home ? *home : Platform::current().documentsDirectory, options, &error);
    if (!history_) throw std::runtime_error("cannot open the history: " + error);
  }

  py::list devices() {
    // Filled inside the block without the GIL and read after it, since the Python list may only be
    // touched with the GIL held.
    std::vector<HistoryDevice> devices;
    {
      py::gil_scoped_release unlocked;
      devices = history_->devices();
    }
    py::list out;
    for (const HistoryDevice& d : devices) {
      py::dict entry;
      entry["key"] = d.key;
      entry["unique_id"] = d.uniqueId;
      entry["beacon_type"] = d.beaconType;
      entry["first"] = seconds(d.first);
      entry["last"] = seconds(d.last);
      out.append(entry);
    }
    return out;
  }

  py::dict read(const std::string& key, const std::string& metricName, double from, double to,
                std::optional<std::string> tierName, std::size_t columns) {
    // Resolved first, so an unknown metric is refused before the store is asked for anything.
    const auto metric =
        named<HistoryMetric, kHistoryMetricCount>(metricName, historyMetricName, "metric");
    std::vector<HistoryPoint> points;
    HistoryTier tier;
    {
      py::gil_scoped_release unlocked;
      // An explicit tier wins and columns is then ignored; otherwise the store picks one for the
      // range and the number of columns.
      tier = tierName ? named<HistoryTier, kHistoryTierCount>(*tierName, historyTierName, "tier")
                      : history_->tierFor(dateOf(from), dateOf(to), columns);
      points = history_->read(key, metric, tier, dateOf(from), dateOf(to));
    }
    const auto n = static_cast<py::ssize_t>(points.size());
    // All five arrays have length n, which the unchecked, bounds-free writes below rely on. No
    // points gives five empty arrays, not an error.
    py::array_t<double> time(n), value(n), min(n), max(n);
    py::array_t<std::int64_t> count(n);
    auto t = time.mutable_unchecked<1>();
    auto v = value.mutable_unchecked<1>();
    auto lo = min.mutable_unchecked<1>();
    auto hi = max.mutable_unchecked<1>();
    auto c = count.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
      const HistoryPoint& p = points[static_cast<std::size_t>(i)];
      t(i) = seconds(p.time);
      v(i) = p.value;
      lo(i) = p.min;
      hi(i) = p.max;
      c(i) = p.count;
    }
    py::dict out;
    // Reported back because the caller may have left the choice of tier to the store.
    out["tier"] = std::string(historyTierName(tier));
    out["time"] = time;
    out["value"] = value;
    out["min"] = min;
    out["max"] = max;
    out["count"] = count;
    return out;
  }

  py::dict stats() {
    HistoryStats s;
    {
      py::gil_scoped_release unlocked;
      s = history_->stats();
    }
    py::dict tiers;
    // The index is both the place in s.tiers and the enum value, so the two orders must agree.
    for (std::size_t i = 0; i < kHistoryTierCount; ++i) {
      py::dict tier;
      tier["rows"] = s.tiers[i].rows;
      // A tier without an oldest or newest point gives None, which can't be mistaken for the time
      // 0.
      tier["oldest"] = s.tiers[i].oldest ? py::object(py::float_(seconds(*s.tiers[i].oldest))) : py::none();
      tier["newest"] = s.tiers[i].newest ? py::object(py::float_(seconds(*s.tiers[i].newest))) : py::none();
      tiers[py::str(std::string(historyTierName(static_cast<HistoryTier>(i))))] = tier;
    }
    py::dict out;
    out["tiers"] = tiers;
    out["file_bytes"] = s.fileBytes;
    out["size_cap"] = s.sizeCap;
    out["points_dropped_early"] = s.pointsDroppedEarly;
    out["pending_points"] = s.pendingPoints;
    out["points_lost"] = s.pointsLost;
    out["last_error"] = s.lastError;
    return out;
  }

  void record(const BeaconRecord& record) {
    // The record is only read through its C++ side here, so the GIL isn't needed while the store
    // takes the reading.
    py::gil_scoped_release unlocked;
    history_->record(*record);
  }

  bool flush() {
    py::gil_scoped_release unlocked;
    return history_->flush();
  }

 private:
  std::unique_ptr<History> history_;
};

}  // namespace

// The range is called start and end in Python because "from" is a keyword there. Histories open
// read-only by default, so writing takes an explicit read_only=False. bindRecords runs earlier in
// the module, so that record()'s signature can name the Record type.
void bindHistory(py::module_& m) {
  py::class_<PyHistory>(m, "History",
                        "The history of every device's readings (History.sqlite in the home): raw points for a\n"
                        "week, 1-minute aggregates for 90 days, 1-hour ones for 5 years, by default.")
      .def(py::init<std::optional<std::filesystem::path>, bool>(), py::kw_only(), py::arg("home") = py::none(),
           py::arg("read_only") = true,
           "Opens the history of `home` (default: the library's home); read_only writes nothing and creates\n"
           "no file. Raises RuntimeError when it cannot be opened.")
      .def("devices", &PyHistory::devices, "The devices it holds points of: key, unique_id, beacon_type, first, last.")
      .def("read", &PyHistory::read, py::arg("key"), py::arg("metric"), py::arg("start"), py::arg("end"),
           py::kw_only(), py::arg("tier") = py::none(), py::arg("columns") = 1000,
           "One device's metric (temperature, humidity, battery, rssi, xAccel, yAccel, zAccel) over\n"
           "[start, end] (seconds since 1970), as NumPy arrays time, value, min, max and count; the tier\n"
           "(raw, minute, hour) is the finest that fits `columns` points unless given.")
      .def("stats", &PyHistory::stats, "Rows, oldest and newest point per tier, the file's size against its cap.")
      .def("record", &PyHistory::record, py::arg("record"), "Records a present record's reading at the clock's now.")
      .def("flush", &PyHistory::flush, "Writes what was recorded; False when the write failed (the points are kept).");
}

}  // namespace ovt::python
