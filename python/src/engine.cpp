// Engine: the context manager as a Python context manager, the delegate's callbacks as
// Python callables.
//
// Threads: callbacks run on the library's threads, each taking the GIL only for the call:
// on_beacon, on_emergency and on_bytes of sensors on the engine's operations queue, lost
// records on the main queue, ranged iBeacons on the location service's thread. Every call
// into the library releases the GIL first, so that a callback waiting for the GIL never
// holds up a caller waiting for the engine.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <stdexcept>

#include "module.h"
#include "orvelant/OVTContextManager.h"
#include "process_platform.h"

namespace ovt::python {
namespace {

using Seconds = std::optional<double>;

class Engine {
 public:
  Engine(std::string mode, std::optional<double> exitTime, bool logReadings, std::optional<std::string> uuid,
         std::uint16_t major, std::uint16_t minor, std::int64_t group, py::object onBeacon, py::object onEmergency,
         py::object onBytes, py::object onRanged)
      : mode_(std::move(mode)), exitTime_(exitTime), logReadings_(logReadings), uuid_(std::move(uuid)),
        major_(major), minor_(minor), group_(group) {
    if (mode_ != "sensor" && mode_ != "ibeacon") throw py::value_error("mode is \"sensor\" or \"ibeacon\"");
    if (mode_ == "ibeacon" && !uuid_) throw py::value_error("iBeacon mode needs the proximity uuid");
    if (group_ < 0 || group_ > 2) throw py::value_error("group is 0 (by UUID), 1 (and major) or 2 (and minor)");
    slot(delegate_.contextManagerForBeacon, onBeacon);
    slot(delegate_.emergencyCallbackForBeacon, onEmergency);
    if (!onBytes.is_none()) {
      auto call = onBytes.cast<py::function>();
      delegate_.contextManagerDidByteArray = [this, call](OVTContextManager&, const std::vector<std::string>& bytes) {
        invoke([&] { call(bytes); });
      };
    }
    if (!onRanged.is_none()) {
      auto call = onRanged.cast<py::function>();
      delegate_.contextManagerDidRangeBeaconSensors = [this, call](OVTContextManager&, const std::vector<BeaconRecord>& all) {
        invoke([&] { call(all); });
      };
    }
  }

  ~Engine() {
    py::gil_scoped_release unlocked;
    detachDelegate();
  }

  Engine& start() {
    ensureConfigured();
    {
      py::gil_scoped_release unlocked;
      if (mode_ == "ibeacon") {
        OVTContextManager::ovtWithProximityUUID(uuid_, major_, minor_);
        OVTContextManager::setBeaconGroupType(group_);
      }
      OVTContextManager::setBeaconType(mode_ == "sensor" ? 1 : 2);
      if (exitTime_) OVTContextManager::setBeaconExitTime(*exitTime_);
      OVTContextManager::shareInstance()->setIsLogSave(logReadings_);
      OVTContextManager::setDelegate(&delegate_);
      delegateSet_ = true;
      OVTContextManager::startLeScan();
      waitForSimulatedScan();
    }
    return *this;
  }

  // Runs the source: a replay to its end (or `until` seconds), in virtual or real time; a
  // live source for `until` seconds or until stop().
  void run(Seconds until) {
    ProcessPlatform& p = ProcessPlatform::current();
    {
      py::gil_scoped_release unlocked;
      const double end = until ? *until : CaptureReplay::kToTheEnd;
      if (p.replay && p.manualClock) {
        p.replay->playVirtual(*p.manualClock, p.start, end);
      } else if (p.replay) {
        p.replay->play(*p.scaledClock, end);
      } else if (p.manualClock) {
        if (!until) throw py::value_error("a simulation in virtual time runs for `until` seconds");
        p.manualClock->advance(*until);
      } else {
        std::unique_lock lock(mutex_);
        auto stopped = [this] { return stopping_; };
        if (until) {
          wake_.wait_for(lock, std::chrono::duration<double>(*until), stopped);
        } else {
          wake_.wait(lock, stopped);
        }
      }
    }
    raisePending();
  }

  // A simulated advertisement, heard now.
  void inject(const CaptureEvent& event) {
    auto& simulated = ProcessPlatform::current().simulated;
    if (!simulated || !simulated->central()) throw std::runtime_error("inject() needs the \"simulated\" source, scanning");
    py::gil_scoped_release unlocked;
    simulated->central()->inject(event.advertisement);
    simulated->central()->waitUntilIdle();
  }

  void advance(double seconds) {
    auto& clock = ProcessPlatform::current().manualClock;
    if (!clock) throw std::runtime_error("advance() needs virtual time: configure(fast=True)");
    {
      py::gil_scoped_release unlocked;
      clock->advance(seconds);
      if (auto& simulated = ProcessPlatform::current().simulated; simulated && simulated->central()) {
        simulated->central()->waitUntilIdle();
      }
    }
    raisePending();
  }

  // Stops scanning (every present record is reported lost) and the run under way. Any
  // thread, a callback included.
  void stop() {
    {
      py::gil_scoped_release unlocked;
      OVTContextManager::stopLeScan();
      endRun();
    }
  }

  std::vector<BeaconRecord> records() const {
    py::gil_scoped_release unlocked;
    return OVTContextManager::shareInstance()->rangeBeaconSensors();
  }

  void exit() {
    {
      py::gil_scoped_release unlocked;
      OVTContextManager::stopLeScan();
      endRun();
      detachDelegate();
    }
    raisePending();
  }

 private:
  // A simulated central hears what is injected only once the scan that startLeScan posted
  // runs: wait for it, so that the first inject() counts.
  static void waitForSimulatedScan() {
    auto& simulated = ProcessPlatform::current().simulated;
    if (!simulated) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto central = simulated->central();
      if (central && central->waitUntilIdle() && central->isScanning()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the simulated central did not start scanning");
  }

  void slot(std::function<void(OVTContextManager&, const BeaconRecord&)>& target, const py::object& callable) {
    if (callable.is_none()) return;
    auto call = callable.cast<py::function>();
    target = [this, call](OVTContextManager&, const BeaconRecord& record) { invoke([&] { call(record); }); };
  }

  // Runs `call` under the GIL; a Python exception stops the run and is raised to the
  // caller of run(), advance() or the end of the `with` block.
  template <typename Call>
  void invoke(Call&& call) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
    py::gil_scoped_acquire locked;
    // A library thread keeps the Python thread state of its first callback: making one per
    // call would cost more than the call.
    thread_local bool kept = false;
    if (!kept) {
      locked.inc_ref();
      kept = true;
    }
    try {
      call();
    } catch (py::error_already_set& error) {
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        first = !pending_;
        if (first) pending_ = std::make_unique<py::error_already_set>(std::move(error));
      }
      // One exception is raised to the caller; any later one before it is shown as unraisable.
      if (!first) error.discard_as_unraisable("an orvelant callback");
      py::gil_scoped_release unlocked;
      endRun();
    }
  }

  void raisePending() {
    std::unique_ptr<py::error_already_set> pending;
    {
      std::lock_guard lock(mutex_);
      pending = std::move(pending_);
    }
    if (pending) throw std::move(*pending);
  }

  void endRun() {
    if (auto& replay = ProcessPlatform::current().replay) replay->stop();
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }

  void detachDelegate() {
    if (!delegateSet_) return;
    OVTContextManager::setDelegate(nullptr);
    delegateSet_ = false;
  }

  const std::string mode_;
  const std::optional<double> exitTime_;
  const bool logReadings_;
  const std::optional<std::string> uuid_;
  const std::uint16_t major_;
  const std::uint16_t minor_;
  const std::int64_t group_;
  OVTContextManagerDelegate delegate_;
  bool delegateSet_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unique_ptr<py::error_already_set> pending_;
};

}  // namespace

void bindEngine(py::module_& m) {
  py::class_<Engine>(m, "Engine",
                     "The scanning engine, as a context manager: the with block starts scanning and its end stops it.\n"
                     "Callbacks run on the library's threads (see the README): on_beacon(record) for each record\n"
                     "reported (new, updated, lost), on_emergency(record), on_bytes(list of hex texts) for each\n"
                     "sensor advertisement, on_ranged(records) after each iBeacon ranging. An exception raised in a\n"
                     "callback stops the run and is raised again by run(), advance() or the with block's end.")
      .def(py::init<std::string, std::optional<double>, bool, std::optional<std::string>, std::uint16_t, std::uint16_t,
                    std::int64_t, py::object, py::object, py::object, py::object>(),
           py::kw_only(), py::arg("mode") = "sensor", py::arg("exit_time") = py::none(), py::arg("log_readings") = false,
           py::arg("uuid") = py::none(), py::arg("major") = 0, py::arg("minor") = 0, py::arg("group") = 0,
           py::arg("on_beacon") = py::none(), py::arg("on_emergency") = py::none(), py::arg("on_bytes") = py::none(),
           py::arg("on_ranged") = py::none())
      .def("__enter__", &Engine::start, py::return_value_policy::reference)
      .def("__exit__", [](Engine& e, py::args) { e.exit(); })
      .def("run", &Engine::run, py::arg("until") = py::none(),
           "Plays a replay to its end (or `until` seconds); runs a live source for `until` seconds or until stop().")
      .def("inject", &Engine::inject, py::arg("advertisement"),
           "With the \"simulated\" source: one advertisement (a CaptureEvent), delivered before this returns.")
      .def("advance", &Engine::advance, py::arg("seconds"), "In virtual time: moves the clock on, firing the timers due.")
      .def("stop", &Engine::stop, "Stops scanning and the run under way; may be called from a callback.")
      .def_property_readonly("records", &Engine::records, "A snapshot of the engine's records.");
}

}  // namespace ovt::python
