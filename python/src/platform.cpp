// configure(): the process's one platform, installed before the library's first use.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <stdexcept>

#include "module.h"
#include "orvelant/capture/Capture.h"
#include "orvelant/fleet/FleetBluetooth.h"
#include "orvelant/platform/Log.h"
#include "orvelant/platform/Platform.h"
#include "process_platform.h"

namespace ovt::python {
namespace {

// Sets up the one platform of the process: it picks the Bluetooth source, the clock, the home and
// the log sink from Python arguments and installs them in the library. The same choices are kept
// in ProcessPlatform, where the engine later finds its replay, simulation or clock. gMutex guards
// gConfigured, which lets configure() succeed once at most, and only before ensureConfigured() has
// run.
std::mutex gMutex;
// Becomes true through configure() or ensureConfigured(), whichever is first, and is never set
// back.
bool gConfigured = false;

// Library log lines handed to a Python callable; dropped once Python is finalizing.
class PythonLogSink final : public LogSink {
 public:
  explicit PythonLogSink(py::function write) : write_(std::move(write)) {}
  // The last owner may let go on a thread without the GIL. Emptying write_ here drops the Python
  // reference under the GIL; the member's own destructor runs after the lock is gone and then has
  // nothing left to release.
  ~PythonLogSink() override {
    py::gil_scoped_acquire locked;
    write_ = py::function();
  }
  void write(std::string_view line) override {
    // Tested before the GIL is asked for, since a thread that asks for it during finalization may
    // never come back.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
    py::gil_scoped_acquire locked;
    try {
      write_(std::string(line));
    } catch (py::error_already_set& error) {
      // A failing callable is reported through Python's unraisable hook and goes no further, so it
      // can't unwind into the library code that was logging.
      error.discard_as_unraisable("orvelant log sink");
    }
  }

 private:
  py::function write_;
};

void configure(const std::string& source, bool fast, double speed, std::optional<std::filesystem::path> home,
               py::object log, std::optional<double> startTime) {
  std::lock_guard lock(gMutex);
  if (gConfigured) {
    throw std::runtime_error("orvelant is configured already in this process: configure() comes once, before the "
                             "first engine or store use");
  }
  ProcessPlatform& p = ProcessPlatform::current();
  Platform platform;
  p.source = source;
  p.fast = fast;
  // Without a start time, now is cut to the whole second: a clock at 1700000000.7 gives
  // 1700000000.
  p.start = startTime ? std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(*startTime)))
                      : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (source == "simulated") {
    p.simulated = std::make_shared<SimulatedBluetooth>();
    platform.makeCentral = p.simulated->factory();
  } else if (source.starts_with("replay:")) {
    // Skips the 7 characters of "replay:", so "replay:walk.cap" opens "walk.cap".
    p.replay = std::make_unique<CaptureReplay>(readAhead(openCapture(source.substr(7), nullptr)));
    platform.makeCentral = p.replay->centralFactory();
  } else if (source.starts_with("mqtt://") || source.starts_with("mqtts://")) {
    FleetCentralOptions options;
    options.broker = fleet::BrokerOptions::parse(source);
    options.broker.loadCredentials(std::nullopt);
    p.fleet = std::make_shared<FleetBluetooth>(std::move(options));
    platform.makeCentral = p.fleet->factory();
  } else if (source != "bluez") {
    // "bluez" passes this test without setting makeCentral, which leaves the platform's default in
    // place.
    throw py::value_error("source: expected \"bluez\", \"simulated\", \"replay:FILE\" or \"mqtt://HOST[:PORT][/FLEET]\", got \"" +
                          source + "\"");
  }
  // Comes after the source is parsed, because p.fleet is what marks an MQTT source.
  if (fast && (p.fleet || source == "bluez")) throw py::value_error("fast (virtual time) goes with \"simulated\" or a replay");
  // Virtual time wins over a replay's scaled clock, so speed counts only for a replay without
  // fast. Any other source keeps the platform's default clock.
  if (fast) {
    p.manualClock = std::make_shared<ManualClock>(p.start);
    platform.clock = p.manualClock;
  } else if (p.replay) {
    p.scaledClock = std::make_shared<ScaledClock>(speed, p.start);
    platform.clock = p.scaledClock;
  }
  if (home) platform.documentsDirectory = *home;
  if (log.is_none()) {
    platform.log = std::make_shared<NullLogSink>();
  } else if (py::isinstance<py::str>(log) && log.cast<std::string>() == "stderr") {
    platform.log = std::make_shared<StderrLogSink>();
  } else if (PyCallable_Check(log.ptr())) {
    platform.log = std::make_shared<PythonLogSink>(log.cast<py::function>());
  } else {
    throw py::value_error("log: None, \"stderr\" or a callable taking one line");
  }
  // The flag is set only after the install, so an exception on the way here does not mark the
  // process as configured.
  Platform::install(std::move(platform));
  gConfigured = true;
}

}  // namespace

// Allocated once and never deleted, so references to it hold until the process ends and no
// destructor runs at exit. The first call creates it, and the language makes that initialization
// safe between threads.
ProcessPlatform& ProcessPlatform::current() {
  static auto* platform = new ProcessPlatform();  // lives as long as the library's singletons
  return *platform;
}

// Installs nothing itself: it only closes the door to a later configure(). It waits for a
// configure() under way on the same mutex, and further calls change nothing.
void ensureConfigured() {
  std::lock_guard lock(gMutex);
  gConfigured = true;  // the library's defaults, taken at its first use
}

void bindPlatform(py::module_& m) {
  m.def("configure", &configure, py::kw_only(), py::arg("source") = "bluez", py::arg("fast") = false,
        py::arg("speed") = 1.0, py::arg("home") = py::none(), py::arg("log") = py::none(),
        py::arg("start_time") = py::none(),
        "Sets up the library for this process, once, before the first Engine or store use:\n"
        "  source: \"bluez\" (the machine's adapter), \"simulated\" (advertisements you inject),\n"
        "          \"replay:FILE\" (a capture) or \"mqtt://HOST[:PORT][/FLEET]\" (every gateway of a fleet);\n"
        "  fast: virtual time (simulated or replay): the clock moves only as the replay or advance() moves it;\n"
        "  speed: a replay in real time, this many times faster;\n"
        "  home: the directory of the sensor log, tags and user defaults (default: $OVT_HOME, else\n"
        "        $XDG_DATA_HOME/orvelant, else ~/.local/share/orvelant);\n"
        "  log: the library's log lines: None (dropped, the default), \"stderr\", or a callable taking a line;\n"
        "  start_time: seconds since 1970 that time 0 of a replay or simulation stands for.\n"
        "Raises RuntimeError when called again, ValueError for a bad argument.");
}

}  // namespace ovt::python
