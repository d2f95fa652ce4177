// The sensor log, the beacon tags and the store's health. A read or write that the store
// could not serve raises OSError with the store's own one-line reason.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <future>
#include <stdexcept>

#include "module.h"
#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/OVTUserDataModel.h"
#include "process_platform.h"

namespace ovt::python {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The switch has no default. Unavailable breaks out of it and shares the last return, so a value
// outside the four named states also reads as "unavailable".
const char* stateName(StoreHealth::State state) {
  switch (state) {
    case StoreHealth::State::NotOpened:
      return "not_opened";
    case StoreHealth::State::Ready:
      return "ready";
    case StoreHealth::State::SaveFailing:
      return "save_failing";
    case StoreHealth::State::Unavailable:
      break;
  }
  return "unavailable";
}

// The store could not serve a read or a write: orvelant.StoreError, an OSError.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Raises StoreError when the store is unavailable or, after a write, when its save failed.
void check(const char* what, bool wrote) {
  // The health is looked up after the call it judges, since the callbacks below turn a null
  // pointer into an empty result. Without this check a store that could not be opened would look
  // like an empty log. It is the store's state at this moment, not the outcome of one call, so a
  // write also raises while an earlier save is still failing.
  const StoreHealth health = OVTCoreDataManager::health();
  // SaveFailing matters only after a write: a read still returns its rows while saves fail.
  const bool failed = health.state == StoreHealth::State::Unavailable ||
                      (wrote && health.state == StoreHealth::State::SaveFailing);
  if (failed) throw StoreError(std::string(what) + ": " + health.error);
}

// Runs a read whose callback may come on the calling thread or, for an empty result, on
// the main queue; waits for it with the GIL released.
template <typename Result, typename Read>
Result await(Read&& read) {
  // The promise lives on this stack frame and callbacks hold it by reference, so the wait below is
  // also what keeps it alive for them. A read must set it exactly once: with no call the wait
  // would not end, and a second set_value throws.
  std::promise<Result> promise;
  auto future = promise.get_future();
  {
    // If this thread kept the GIL while waiting, a thread that needed the GIL before it could
    // deliver the callback would block, and so would the wait. No Python object may be touched
    // inside this block, which is why results are plain C++ values.
    py::gil_scoped_release unlocked;
    read(promise);
    future.wait();
  }
  return future.get();
}

// "21.5" becomes 21.5. Absent or empty text becomes NaN, so that a missing measurement is not
// taken for a reading of 0.
double number(const std::optional<std::string>& text) {
  return text && !text->empty() ? std::strtod(text->c_str(), nullptr) : std::nan("");
}

}  // namespace

// The functions that use the store share one order: ensureConfigured first, then the store call
// with the GIL released, then check, and only then the Python result. Building Python objects
// needs the GIL, so that step has to stay outside the released block.
void bindStore(py::module_& m) {
  py::register_exception<StoreError>(m, "StoreError", PyExc_OSError);
  m.def(
      "log_records",
      [] {
        ensureConfigured();
        auto records = await<std::vector<BeaconRecord>>([](auto& promise) {
          // A null list becomes an empty one here, which leaves it to the check below to tell
          // failure from an empty log. The vector is copied, so the pointer is not needed once the
          // callback returns.
          OVTDataManager::selectBeaconLogAllWithCompletionBlock([&promise](const std::vector<BeaconRecord>* records) {
            promise.set_value(records ? *records : std::vector<BeaconRecord>{});
          });
        });
        check("cannot read the sensor log", false);
        return records;
      },
      "Every logged reading as a Record, in the order logged.");

  m.def(
      "log_columns",
      [] {
        ensureConfigured();
        // One row adds one element to each of the seven vectors, so index i is the same reading in
        // all of them. They are C++ vectors because they grow while the GIL is released.
        std::vector<double> date, temperature, humidity;
        std::vector<std::int64_t> rssi, battery, status;
        std::vector<std::string> uuid;
        OVTDataManager::LogReadEnd end;
        {
          py::gil_scoped_release unlocked;
          end = OVTDataManager::selectBeaconLogAllInBatches([&](std::span<const BeaconRecord> batch) {
            for (const BeaconRecord& r : batch) {
              const auto when = r->statusUpdatedDate();
              // The duration is in fractional seconds, so 1500 ms after the epoch gives 1.5. A row
              // without a date gets NaN instead of being left out, which would shift the later
              // rows of this column.
              date.push_back(when ? std::chrono::duration<double>(when->time_since_epoch()).count() : std::nan(""));
              temperature.push_back(number(r->temperature()));
              humidity.push_back(number(r->humidity()));
              rssi.push_back(r->rssi());
              battery.push_back(r->battery());
              status.push_back(r->status());
              uuid.push_back(r->uuid().value_or(""));
            }
            return true;
          });
        }
        check("cannot read the sensor log", false);
        // A read can break off partway while the store's health still passes the check above.
        // Without this test the rows gathered so far would be returned as if they were the whole
        // log.
        if (end == OVTDataManager::LogReadEnd::Failed) throw StoreError("the sensor log failed while it was read");
        // Given a pointer and no owner object, py::array_t copies the data, so the arrays outlive
        // the local vectors.
        auto array = [](const auto& v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
        };
        py::dict out;
        out["status_updated"] = array(date);
        out["temperature"] = array(temperature);
        out["humidity"] = array(humidity);
        out["rssi"] = array(rssi);
        out["battery"] = array(battery);
        out["status"] = array(status);
        out["uuid"] = uuid;
        return out;
      },
      "The sensor log as columns: NumPy arrays status_updated (seconds since 1970), temperature and humidity\n"
      "(NaN where none), rssi, battery, status; uuid as a list.");

  m.def(
      "log_count",
      [] {
        ensureConfigured();
        auto n = await<std::size_t>([](auto& promise) {
          OVTDataManager::selectBeaconLogAllCountWithCompletionBlock([&promise](std::size_t count) { promise.set_value(count); });
        });
        // The callback gets a bare number with no value for failure, so this check decides whether
        // the count can be believed.
        check("cannot count the sensor log", false);
        return n;
      },
      "How many readings the sensor log holds.");

  m.def(
      "log_json",
      [] {
        ensureConfigured();
        auto json = await<Bytes>([](auto& promise) {
          OVTDataManager::selectBeaconLogAllJSONWithCompletionBlock(
              [&promise](const Bytes* json) { promise.set_value(json ? *json : Bytes{}); });
        });
        check("cannot export the sensor log", false);
        // The length is passed explicitly, so zero bytes in the data do not cut it short.
        return py::bytes(reinterpret_cast<const char*>(json.data()), json.size());
      },
      "The sensor log as the library's JSON export (b\"\" when it is empty).");

  m.def(
      "log_write",
      [](const BeaconRecord& record) {
        ensureConfigured();
        {
          py::gil_scoped_release unlocked;
          OVTDataManager::shareInstance()->loggingForSensor(*record);
        }
        // Passing true makes a failed save raise as well, not just an unavailable store.
        check("cannot log the reading", true);
      },
      py::arg("record"), "Logs one reading of `record`, saved when this returns.");

  m.def(
      "log_delete",
      [] {
        ensureConfigured();
        {
          py::gil_scoped_release unlocked;
          OVTDataManager::deleteBeaconLog();
        }
        check("cannot delete the sensor log", true);
      },
      "Deletes every row of the sensor log.");

  m.def(
      "tag_set",
      [](const std::string& key, std::optional<py::bytes> data) {
        ensureConfigured();
        // None leaves this optional empty, while b"" gives an engaged optional holding zero bytes,
        // so the store is told the two apart.
        std::optional<Bytes> bytes;
        if (data) {
          // The view points into the Python object, so its bytes are copied while the GIL is still
          // held. The store call then works on the C++ copy alone.
          const std::string_view view = *data;
          bytes.emplace(view.begin(), view.end());
        }
        {
          py::gil_scoped_release unlocked;
          OVTDataManager::setBeaconTagWithData(bytes, key);
        }
        check("cannot store the tag", true);
      },
      py::arg("key"), py::arg("data"), "Stores `data` (bytes, or None for no data) under `key`.");

  m.def(
      "tag_get",
      [](const std::string& key) -> std::optional<py::bytes> {
        ensureConfigured();
        auto data = await<std::optional<Bytes>>([&key](auto& promise) {
          OVTDataManager::getBeaconTag(key, [&promise](const Bytes* data) {
            promise.set_value(data ? std::optional<Bytes>(*data) : std::nullopt);
          });
        });
        // This comes before the test for no data: otherwise an unavailable store would be answered
        // with None, as if the tag did not exist.
        check("cannot read the tag", false);
        if (!data) return std::nullopt;
        return py::bytes(reinterpret_cast<const char*>(data->data()), data->size());
      },
      py::arg("key"), "The bytes under `key`, or None when there is no such tag (or it holds no data).");

  m.def(
      "tag_keys",
      [] {
        ensureConfigured();
        auto keys = await<std::vector<std::string>>([](auto& promise) {
          OVTDataManager::getBeaconTagListWithCompletionBlock(
              [&promise](const std::vector<std::shared_ptr<OVTUserDataModel>>* tags) {
                std::vector<std::string> keys;
                if (tags) {
                  // A tag without a uuid is listed as an empty string, so the list is as long as
                  // the store's.
                  for (const auto& tag : *tags) keys.push_back(tag->uuid().value_or(""));
                }
                promise.set_value(std::move(keys));
              });
        });
        check("cannot list the tags", false);
        return keys;
      },
      "The keys of every tag.");

  m.def(
      "tag_clear",
      [] {
        ensureConfigured();
        {
          py::gil_scoped_release unlocked;
          OVTDataManager::clearBeaconTag();
        }
        check("cannot clear the tags", true);
      },
      "Deletes every tag.");

  m.def(
      "store_health",
      [] {
        // Neither ensureConfigured nor check is called here. Asking for the health therefore does
        // not configure the store, and a failing store is described in the dict instead of
        // raising.
        const StoreHealth h = OVTCoreDataManager::health();
        py::dict d;
        d["state"] = stateName(h.state);
        d["error"] = h.error;
        d["unsaved_log_rows"] = h.unsavedLogRows;
        d["lost_log_rows"] = h.lostLogRows;
        d["failed_saves"] = h.failedSaves;
        return d;
      },
      "The store's health in this process: state (not_opened, ready, save_failing, unavailable), error,\n"
      "unsaved_log_rows, lost_log_rows, failed_saves.");
}

}  // namespace ovt::python
