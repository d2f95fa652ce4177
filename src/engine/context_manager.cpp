// SPDX-License-Identifier: Apache-2.0
#include "orvelant/OVTContextManager.h"

#include "engine/context_manager_state.h"
#include "orvelant/platform/Platform.h"
#include "platform/log.h"
#include "platform/platform_components.h"

namespace ovt {

// Builds the state in order: platform components, then the two services that call back into this
// object, then the stored settings. Nothing run from here may call shareInstance() on the same
// thread, as its static is still being initialised.
OVTContextManager::OVTContextManager() : state_(std::make_unique<State>()) {
  State& s = *state_;
  const Platform& platform = detail::takeComponents();
  s.clock = platform.clock;
  s.mainQueue = platform.mainQueue;
  s.userDefaults = platform.userDefaults;
  // The central and the location service may call back as soon as they exist; their
  // callbacks wait here until the construction is done.
  std::lock_guard lock(s.lock);
  s.locationManager = platform.makeLocationManager(*this);
  s.beaconOperationsQueue = DispatchQueue::create("OrvelantBeaconScannerBeaconsOperationQueueName");
  s.centralManager = platform.makeCentral(*this, s.beaconOperationsQueue);
  // Written only when no value is stored, so one kept from an earlier run survives.
  if (!s.userDefaults->objectForKey(SAFETY_REGION_IDENTIFIER)) {
    s.userDefaults->setInteger(SAFETY_REGION_IDENTIFIER, 2);
  }
  // The lock is already held here and is taken again inside, which works because it is recursive.
  // The exit time is still 0.0, so a stored value reading as 0.0 changes nothing and writes
  // nothing; the next line then sets 5.0 and stores it. A stored 8.0 is taken as it is.
  setBeaconExitTimeUnchecked(s.userDefaults->doubleForKey(kBeaconExitTime));
  if (s.beaconExitTime == 0.0) setBeaconExitTimeUnchecked(5.0);
}

// Defaulted here, not in the header, because destroying the unique_ptr needs the complete State
// type.
OVTContextManager::~OVTContextManager() = default;

// Also offers the context manager as the shared data manager. The cast then tells whether the
// object obtained is a context manager; if not, the two stay separate objects.
std::shared_ptr<OVTContextManager> OVTContextManager::shareInstance() {
  // Made once, also when first asked for on two threads at once, and never destroyed:
  // its queues and platform components may be busy until the process ends.
  static auto* const instance = new std::shared_ptr<OVTContextManager>([] {
    // The new object is handed over under its base type, so that both classes can share one
    // instance.
    auto shared = OVTDataManager::shareInstance(
        [] { return std::shared_ptr<OVTDataManager>(new OVTContextManager()); });
    if (auto manager = std::dynamic_pointer_cast<OVTContextManager>(shared)) return manager;
    // A plain data manager came first: the context manager is an object of its own.
    return std::shared_ptr<OVTContextManager>(new OVTContextManager());
  }());
  return *instance;
}

// Also resets the major and minor: after a call with 7 and 3, this form leaves 0 and 0. An empty
// optional clears the uuid.
std::shared_ptr<OVTContextManager> OVTContextManager::ovtWithProximityUUID(std::optional<std::string> uuid) {
  return ovtWithProximityUUID(std::move(uuid), 0, 0);
}

std::shared_ptr<OVTContextManager> OVTContextManager::ovtWithProximityUUID(std::optional<std::string> uuid,
                                                                           std::uint16_t major) {
  return ovtWithProximityUUID(std::move(uuid), major, 0);
}

// Configures and returns the one shared manager; no second one is made, so an earlier caller sees
// its identity replaced. The three values change under a single lock, so code holding it never
// meets a mixture of two calls.
std::shared_ptr<OVTContextManager> OVTContextManager::ovtWithProximityUUID(std::optional<std::string> uuid,
                                                                           std::uint16_t major,
                                                                           std::uint16_t minor) {
  auto manager = shareInstance();
  std::lock_guard lock(manager->state_->lock);
  manager->state_->beaconUUID = std::move(uuid);
  manager->state_->beaconMajor = major;
  manager->state_->beaconMinor = minor;
  return manager;
}

void OVTContextManager::setBeaconType(std::uint64_t type) {
  auto manager = shareInstance();
  std::lock_guard lock(manager->state_->lock);
  manager->state_->beaconType = type;
}

// Decides how ranged beacons are matched to records of the same uuid: 0 compares nothing more, 1
// also the major, 2 the major and the minor. Other values are stored too, but ranging then makes
// and updates no records.
void OVTContextManager::setBeaconGroupType(std::int64_t type) {
  auto manager = shareInstance();
  std::lock_guard lock(manager->state_->lock);
  manager->state_->beaconGroupType = type;
}

void OVTContextManager::setBeaconExitTime(double seconds) {
  // The negated form also refuses NaN, for which seconds <= 0 would be false. A refused value
  // leaves the current time in force.
  if (!(seconds > 0)) {
    detail::logf("error - responseTimeInterval 는 0보다 커야 합니다.");
    return;
  }
  shareInstance()->setBeaconExitTimeUnchecked(seconds);
}

double OVTContextManager::getBeaconExitTime() { return shareInstance()->beaconExitTime(); }

// The pointer is not owned, so the delegate must stay alive until it is replaced or set to null.
// The advertisement, ranging and lost timer handlers hold this lock while they call the delegate:
// a change from another thread waits for them, while one made inside a callback takes effect at
// once.
void OVTContextManager::setDelegate(OVTContextManagerDelegate* delegate) {
  auto manager = shareInstance();
  std::lock_guard lock(manager->state_->lock);
  manager->state_->delegate = delegate;
}

void OVTContextManager::startLeScan() { shareInstance()->start(); }

void OVTContextManager::stopLeScan() { shareInstance()->stop(); }

bool OVTContextManager::isLeScan() { return shareInstance()->isStart(); }

// This and the log and tag functions below pass straight to the shared instance and take no engine
// lock here.
void OVTContextManager::selectBeaconLogAllWithCompletionBlock(RecordsCompletion completion) {
  shareInstance()->logRecords(completion);
}

void OVTContextManager::selectBeaconLogAllJSONWithCompletionBlock(JSONCompletion completion) {
  shareInstance()->logJSON(completion);
}

void OVTContextManager::selectBeaconLogAllCountWithCompletionBlock(CountCompletion completion) {
  shareInstance()->logCount(completion);
}

OVTDataManager::LogReadEnd OVTContextManager::selectBeaconLogAllJSONInChunks(const JSONChunkConsumer& consume) {
  return shareInstance()->logJSONChunks(consume);
}

OVTDataManager::LogReadEnd OVTContextManager::selectBeaconLogAllInBatches(const RecordBatchConsumer& consume) {
  return shareInstance()->logRecordBatches(consume);
}

void OVTContextManager::deleteBeaconLog() { shareInstance()->deleteLog(); }

void OVTContextManager::setBeaconTagWithData(const std::optional<Bytes>& data, const std::string& key) {
  shareInstance()->storeTag(data, key);
}

void OVTContextManager::getBeaconTag(const std::string& key, TagCompletion completion) {
  shareInstance()->readTag(key, completion);
}

void OVTContextManager::getBeaconTagListWithCompletionBlock(TagListCompletion completion) {
  shareInstance()->readTagList(completion);
}

void OVTContextManager::clearBeaconTag() { shareInstance()->clearTags(); }

// A snapshot: another thread may start or stop the scan as soon as the lock is released.
bool OVTContextManager::isStart() const {
  std::lock_guard lock(state_->lock);
  return state_->isStart;
}

void OVTContextManager::setIsStart(bool started) {
  std::lock_guard lock(state_->lock);
  state_->isStart = started;
}

std::uint64_t OVTContextManager::beaconType() const {
  std::lock_guard lock(state_->lock);
  return state_->beaconType;
}

std::int64_t OVTContextManager::beaconGroupType() const {
  std::lock_guard lock(state_->lock);
  return state_->beaconGroupType;
}

double OVTContextManager::beaconExitTime() const {
  std::lock_guard lock(state_->lock);
  return state_->beaconExitTime;
}

// Works on this object, not through shareInstance(), so that the constructor can use it. It makes
// no range check; the public setter does that first.
void OVTContextManager::setBeaconExitTimeUnchecked(double seconds) {
  std::lock_guard lock(state_->lock);
  // An unchanged time spares the write and the synchronize.
  if (seconds == state_->beaconExitTime) return;
  // Pending lost timers are not touched. If the time goes from 5 to 10 and a timer fires 5 seconds
  // after its sensor was last heard, the sweep finds the record not yet due and arms a new timer
  // for the remaining 5.
  state_->beaconExitTime = seconds;
  state_->userDefaults->setDouble(kBeaconExitTime, seconds);
  state_->userDefaults->synchronize();
}

// Returns a copy, which stays valid when the uuid is changed after the lock is released.
std::optional<std::string> OVTContextManager::beaconUUID() const {
  std::lock_guard lock(state_->lock);
  return state_->beaconUUID;
}

void OVTContextManager::setBeaconUUID(std::optional<std::string> uuid) {
  std::lock_guard lock(state_->lock);
  state_->beaconUUID = std::move(uuid);
}

std::int64_t OVTContextManager::beaconMajor() const {
  std::lock_guard lock(state_->lock);
  return state_->beaconMajor;
}

void OVTContextManager::setBeaconMajor(std::int64_t major) {
  std::lock_guard lock(state_->lock);
  state_->beaconMajor = major;
}

std::int64_t OVTContextManager::beaconMinor() const {
  std::lock_guard lock(state_->lock);
  return state_->beaconMinor;
}

void OVTContextManager::setBeaconMinor(std::int64_t minor) {
  std::lock_guard lock(state_->lock);
  state_->beaconMinor = minor;
}

// The lock covers only the reading of the pointer, not the caller's later use of the delegate.
OVTContextManagerDelegate* OVTContextManager::delegate() const {
  std::lock_guard lock(state_->lock);
  return state_->delegate;
}

// Copies the list but not the records: later additions do not show in the copy, while changes to a
// record it holds do.
std::vector<BeaconRecord> OVTContextManager::rangeBeaconSensors() const {
  std::lock_guard lock(state_->lock);
  return state_->rangeBeaconSensors;
}

// Needs no lock, as the pointer is set once by the construction.
LocationManager& OVTContextManager::locationManager() const { return *state_->locationManager; }

// Returns whether a callback was there to be called. The lost sweep logs a lost record only on
// true; the other handlers ignore the result. The handlers call this with the engine's lock held,
// so the delegate may call back into the manager on the same thread.
bool OVTContextManager::reportForBeacon(const BeaconRecord& record) {
  // Read anew at every call: a callback may have changed the delegate.
  OVTContextManagerDelegate* delegate = state_->delegate;
  if (!delegate || !delegate->contextManagerForBeacon) return false;
  delegate->contextManagerForBeacon(*this, record);
  return true;
}

// Does not test the record itself: callers do so first, with an emergency value of at least 1.
void OVTContextManager::reportEmergency(const BeaconRecord& record) {
  OVTContextManagerDelegate* delegate = state_->delegate;
  if (delegate && delegate->emergencyCallbackForBeacon) delegate->emergencyCallbackForBeacon(*this, record);
}

// The setting is asked for at each record, not once per handler.
void OVTContextManager::logIfSaving(const BeaconRecord& record) {
  if (isLogSave()) loggingForSensor(*record);
}

}  // namespace ovt
