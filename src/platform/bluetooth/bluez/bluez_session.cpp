// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/bluez/bluez_session.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>
#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/bluez/bluez_messages.h"
#include "platform/bluetooth/hci/hci_monitor.h"
#include "platform/log.h"

namespace ovt::detail::bluez {
namespace {

// Follows bluetoothd from a thread of its own, keeps the adapters and devices it announces, runs
// one discovery for all listeners and hands them what is heard in batches. The thread repeats
// connect(), serve() and disconnect(); signal handlers only update the stored picture, and
// reconcile() then acts on it. Requests from other threads change listeners_ under mutex_, set
// dirty_ and wake the thread. Advertisements come from device signals or from the HCI monitor, and
// both paths meet in deliver(). The bus, object and discovery fields belong to the session's
// thread and have no lock.
constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
// Calls to bluetoothd block the session's thread, so this also bounds how long one call can keep
// it from signals and requests.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;
constexpr int kReconnectMs = 1000;
// Messages handled between two looks at the listeners' requests, so that a flood
// of advertisements cannot hold a scan change back for long.
constexpr int kMessagesPerTurn = 256;
// How long a heard advertisement may wait for others to join its batch, and how
// many make a batch at most: a batch costs the listener's queue one wake-up. A batch
// this old goes at the end of the loop's next turn, which a flood brings soon; the
// timer, due a little later, wakes the loop for it only when no message does (a
// timer due at the same moment would cost the loop a wake-up of its own per batch).
constexpr std::chrono::milliseconds kHandOverDelay{2};
constexpr std::chrono::milliseconds kHandOverDeadline{3};
constexpr std::size_t kHandOverBatch = 64;
// Reported advertisements kept for their storage: enough for the batches in flight.
constexpr std::size_t kSpareAdvertisements = 4 * kHandOverBatch;

// The arg0 condition makes the bus daemon pass on owner changes of org.bluez alone, not of every
// client that comes and goes.
const std::string kMatchNameOwner =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.bluez'";
const std::string kMatchAdded =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'";
const std::string kMatchRemoved =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'";
// path_namespace covers the path itself and all below it, so one match serves adapters and their
// devices.
const std::string kMatchProperties =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "path_namespace='/org/bluez'";

// These errors become the Unauthorized state in refused(), while others are treated as a failed
// request that a later one may repeat.
bool isAccessDenied(const std::string& errorName) {
  return errorName == "org.freedesktop.DBus.Error.AccessDenied" || errorName == "org.bluez.Error.NotAuthorized" ||
         errorName == "org.bluez.Error.NotPermitted";
}

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" -> "AA:BB:CC:DD:EE:FF".
std::string addressFromPath(std::string_view path) {
  const auto at = path.rfind("/dev_");
  if (at == std::string_view::npos) return {};
  std::string address(path.substr(at + 5));
  std::ranges::replace(address, '_', ':');
  return address;
}

// "/org/bluez/hci3" -> 3; -1 when the path names no controller.
int controllerIndex(const std::string& adapterPath) {
  const auto at = adapterPath.rfind("/hci");
  if (at == std::string::npos) return -1;
  try {
    // stoi stops at the first character that is no digit, and throws when there is none or the
    // number does not fit; both end as -1.
    return std::stoi(adapterPath.substr(at + 4));
  } catch (const std::exception&) {
    return -1;
  }
}

// The slash check keeps "/org/bluez/hci1" from claiming "/org/bluez/hci10/dev_AA", and a path is
// not under itself.
bool isUnder(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() && path.starts_with(parent) && path[parent.size()] == '/';
}


// Keeps `fd` in an epoll set for as long as it lives, watched for the poll(2) events
// last set (errors and hang-ups always).
class EpollWatch {
 public:
  EpollWatch(int epollFd, int fd) : epollFd_(epollFd), fd_(fd) {
    epoll_event event{};
    event.data.fd = fd_;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &event) != 0) {
      throw sdbus::Error("org.freedesktop.DBus.Error.IOError", "cannot watch the bus connection");
    }
  }
  ~EpollWatch() { (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd_, nullptr); }
  EpollWatch(const EpollWatch&) = delete;
  EpollWatch& operator=(const EpollWatch&) = delete;

  void setEvents(short events) {
    static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLPRI == EPOLLPRI);
    // serve() calls this on each turn, so an unchanged set must cost no system call.
    if (events == events_) return;
    epoll_event event{};
    // Going through unsigned short stops sign extension: a short with its top bit set would
    // otherwise fill the upper 16 bits, where epoll keeps flags such as EPOLLET.
    event.events = static_cast<std::uint32_t>(static_cast<unsigned short>(events));
    event.data.fd = fd_;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd_, &event) != 0) {
      throw sdbus::Error("org.freedesktop.DBus.Error.IOError", "cannot watch the bus connection");
    }
    events_ = events;
  }

 private:
  int epollFd_;
  int fd_;
  short events_ = 0;
};

// Runs a signal handler so that nothing it throws crosses sd-bus's C frames: a
// message of another shape is logged and dropped.
template <typename Handler>
sdbus::message_handler guarded(const char* what, Handler handler) {
  return [what, handler](sdbus::Message& message) {
    try {
      handler(message);
    } catch (const std::exception& e) {
      logf("Bluetooth: ignored a malformed %s signal (%s)", what, e.what());
    }
  };
}

}  // namespace

// The static pointer is weak, so the session ends with its last user and a later call creates a
// new one. `source` counts only for the call that creates it; while a session lives, callers get
// that one whatever they pass.
std::shared_ptr<BluezSession> BluezSession::shared(BluetoothSource source) {
  static std::mutex mutex;
  static std::weak_ptr<BluezSession> current;
  std::lock_guard lock(mutex);
  auto session = current.lock();
  if (!session) {
    session = std::make_shared<BluezSession>(source);
    current = session;
  }
  return session;
}

BluezSession::BluezSession(BluetoothSource source)
    : source_(source),
      handOverTimer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC)),
      epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {
  // One epoll set lets a single wait cover the listeners' requests and the batch timer; serve()
  // adds the bus connection to it for as long as that lasts.
  for (int fd : {wakeFd_, handOverTimer_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    (void)::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  }
  // Opened before the thread starts, because that thread reads monitor_ without a lock. Without a
  // monitor, deviceHeard() reports what D-Bus tells.
  if (source_ == BluetoothSource::HciMonitor) {
    std::string error;
    monitor_ = hci::HciMonitor::open(
        [this](std::uint16_t index, const Advertisement& ad) { onMonitorAdvertisement(index, ad); }, error);
    if (!monitor_) {
      logf("Bluetooth: the HCI monitor channel cannot be opened (%s); advertisements come from bluetoothd over D-Bus",
           error);
    }
  }
  // Reserved in full (4 * 64 = 256), so that recycle() never has to grow the vector while holding
  // spareMutex_.
  spare_.reserve(kSpareAdvertisements);
  thread_ = std::thread([this] { run(); });
}

BluezSession::~BluezSession() {
  // Set before the wake: in the other order the thread could use up the wake, still see false and
  // go back to sleep.
  stopping_ = true;
  wake();
  thread_.join();
  // Comes after the join, since the thread reads monitor_ in deviceHeard().
  monitor_.reset();
  ::close(epollFd_);
  ::close(wakeFd_);
  ::close(handOverTimer_);
}

void BluezSession::addListener(std::shared_ptr<SessionListener> listener) {
  std::lock_guard lock(mutex_);
  // A newcomer learns the present state here and later changes from setState(). Both run under
  // mutex_, so no change falls between the two or is told twice.
  if (state_ != CentralState::Unknown) listener->sessionStateChanged(state_);
  listeners_.push_back({std::move(listener), std::nullopt, 0, {}});
}

void BluezSession::removeListener(const SessionListener* listener) {
  // Its unsent advertisements go with it: it is called no more.
  {
    std::lock_guard lock(mutex_);
    // Listeners are called with mutex_ held, so once this lock is released no call to the removed
    // one is running or can begin.
    std::erase_if(listeners_, [&](const Listener& l) {
      if (l.listener.get() != listener) return false;
      heardCount_ -= l.heard.size();
      return true;
    });
  }
  dirty_ = true;
  wake();
}

void BluezSession::setScan(const SessionListener* listener, std::optional<ServiceFilter> scan,
                           std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    for (Listener& l : listeners_) {
      if (l.listener.get() != listener) continue;
      // What was heard so far belongs to the old scan, so it goes out with the old generation
      // before that is replaced. The total drops by this listener's share only; the others'
      // batches keep waiting.
      if (!l.heard.empty()) {
        heardCount_ -= l.heard.size();
        l.listener->sessionAdvertisements(std::exchange(l.heard, {}), l.generation);
      }
      l.scan = std::move(scan);
      l.generation = generation;
    }
  }
  // Set before the wake, so that the turn it causes finds the flag and works out the combined
  // filter again.
  dirty_ = true;
  wake();
}

CentralState BluezSession::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The eventfd adds up what is written, so several wakes before the thread looks become one turn.
void BluezSession::wake() {
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

// One read takes the whole count and resets it. The descriptor is a blocking one, so call this
// only after poll or epoll has shown it readable.
void BluezSession::drainWake() {
  std::uint64_t count = 0;
  (void)::read(wakeFd_, &count, sizeof count);
}

// A wake ends the pause early, so the destructor need not wait it out; a scan change also brings
// the next connection attempt forward.
void BluezSession::waitForWake(int milliseconds) {
  pollfd fd{wakeFd_, POLLIN, 0};
  if (::poll(&fd, 1, milliseconds) > 0) drainWake();
}

void BluezSession::run() {
  while (!stopping_) {
    if (connect()) serve();
    // Also needed after a failed connect(), which may leave a connection and some of its matches
    // behind.
    disconnect();
    setState(CentralState::Unsupported);
    if (!stopping_) waitForWake(kReconnectMs);
  }
}

bool BluezSession::connect() {
  try {
    bus_ = sdbus::createSystemBusConnection();
    matches_.push_back(bus_->addMatch(kMatchNameOwner, guarded("NameOwnerChanged", [this](sdbus::Message& m) {
      onNameOwnerChanged(m);
    })));
    matches_.push_back(bus_->addMatch(kMatchAdded, guarded("InterfacesAdded", [this](sdbus::Message& m) {
      onInterfacesAdded(m);
    })));
    matches_.push_back(bus_->addMatch(kMatchRemoved, guarded("InterfacesRemoved", [this](sdbus::Message& m) {
      onInterfacesRemoved(m);
    })));
    matches_.push_back(bus_->addMatch(kMatchProperties, guarded("PropertiesChanged", [this](sdbus::Message& m) {
      onPropertiesChanged(m);
    })));
    // Asked after the matches are in place: if bluetoothd starts around now, either this reply
    // says so or the NameOwnerChanged signal does.
    auto proxy = sdbus::createProxy(*bus_, kBusService, "/org/freedesktop/DBus");
    auto call = proxy->createMethodCall(kBusService, "NameHasOwner");
    call << std::string(kService);
    auto reply = call.send(kCallTimeoutUs);
    reply >> bluezPresent_;
    // The objects are read by the first reconcile(). As the matches exist already, an object that
    // appears meanwhile is in the listing or announced by a signal.
    objectsStale_ = bluezPresent_;
    if (busLostLogged_) logf("Bluetooth: connected to the system bus again");
    busLostLogged_ = false;
    return true;
  } catch (const sdbus::Error& e) {
    // Logged once per outage; the retries that follow, about one a second, stay quiet until a
    // connection succeeds.
    if (!busLostLogged_) logf("Bluetooth: cannot use the system bus (%s)", e.what());
    busLostLogged_ = true;
    return false;
  }
}

void BluezSession::serve() {
  try {
    const int busFd = bus_->getEventLoopPollData().fd;
    // Local to serve(), so the descriptor leaves the epoll set before disconnect() closes the
    // connection.
    EpollWatch bus(epollFd_, busFd);
    while (!stopping_) {
      // Runs before the wait, so objects left stale by connect() and requests made meanwhile are
      // handled without an event having to come first.
      reconcile();
      // Taken after reconcile(), whose calls may leave received messages queued, which changes the
      // events and the timeout to wait with.
      const auto poll = bus_->getEventLoopPollData();
      bus.setEvents(poll.events);
      std::array<epoll_event, 3> ready{};
      const int count = ::epoll_wait(epollFd_, ready.data(), ready.size(), poll.getPollTimeout());
      // An interrupted wait is no failure: count is -1, the loop below is skipped and the turn
      // goes on.
      if (count < 0 && errno != EINTR) throw sdbus::Error("org.freedesktop.DBus.Error.IOError", "epoll_wait failed");
      for (int i = 0; i < count; ++i) {
        if (ready[i].data.fd == wakeFd_) drainWake();
        if (ready[i].data.fd == handOverTimer_) {
          // Reading clears the expiry. The set is level-triggered, so an unread timer would end
          // each following wait at once.
          std::uint64_t expirations = 0;
          (void)::read(handOverTimer_, &expirations, sizeof expirations);
        }
      }
      for (int i = 0; i < kMessagesPerTurn && bus_->processPendingRequest(); ++i) {
      }
      handOverWhenDue();
    }
  } catch (const sdbus::Error& e) {
    logf("Bluetooth: lost the system bus (%s); reconnecting", e.what());
    busLostLogged_ = true;
  }
}

void BluezSession::disconnect() {
  // The match slots refer to the connection, so they are released before it.
  matches_.clear();
  bus_.reset();
  bluezPresent_ = false;
  forgetBluez();
}

// Object paths and discovery belong to one running bluetoothd, so they are dropped when it or the
// bus goes. Clearing accessDenied_ gives its successor a fresh try, and index -1 stops monitor
// reports until an adapter is known again.
void BluezSession::forgetBluez() {
  objectsStale_ = false;
  accessDenied_ = false;
  adapters_.clear();
  devices_.clear();
  discovery_ = {};
  adapterIndex_ = -1;
}

// The order matters: objects are loaded first, so discovery sees the adapters, and the state comes
// last, so that a refusal met by the calls before it is already part of what listeners are told.
void BluezSession::reconcile() {
  if (objectsStale_) loadObjects();
  // The flag is cleared before the listeners are read, so a request arriving meanwhile sets it
  // again and gets a turn of its own. A new request also lifts an earlier failure.
  if (dirty_.exchange(false)) {
    discovery_.failed = false;
    wantedFilter_ = wantedFilter();
  }
  updateDiscovery();
  const std::string* adapter = currentAdapter();
  adapterIndex_ = adapter ? controllerIndex(*adapter) : -1;
  setState(computeState());
}

void BluezSession::loadObjects() {
  // Cleared before the call, so that a failing listing is not repeated on every turn.
  objectsStale_ = false;
  try {
    auto proxy = sdbus::createProxy(*bus_, kService, "/");
    auto reply = proxy->createMethodCall(kObjectManager, "GetManagedObjects").send(kCallTimeoutUs);
    // Passes false because the listing may hold an RSSI from earlier, which must not be reported
    // as an advertisement heard now.
    readObjects(rawMessage(reply), [&](const std::string& path) { addObject(path, reply, false); });
  } catch (const sdbus::Error& e) {
    refused("reading its objects", e.getName(), e.getMessage());
  }
}

void BluezSession::refused(const std::string& what, const std::string& errorName, const std::string& errorMessage) {
  if (isAccessDenied(errorName)) {
    if (!accessDenied_) logf("Bluetooth: bluetoothd refused %s: access denied (%s)", what, errorMessage);
    accessDenied_ = true;
    return;
  }
  logf("Bluetooth: bluetoothd failed %s (%s: %s)", what, errorName, errorMessage);
  // Keeps updateDiscovery() from repeating a failing call each turn, until a new request comes or
  // discovery_ is reset.
  discovery_.failed = true;
}

// Points at a key of adapters_, so the result is good only until that entry is erased.
const std::string* BluezSession::currentAdapter() const {
  return adapters_.empty() ? nullptr : &adapters_.begin()->first;
}

CentralState BluezSession::computeState() const {
  if (!bus_ || !bluezPresent_) return CentralState::Unsupported;
  // Tested before the adapter, since a refused listing can leave adapters_ empty, which would
  // otherwise read as Unsupported.
  if (accessDenied_) return CentralState::Unauthorized;
  const std::string* adapter = currentAdapter();
  if (!adapter) return CentralState::Unsupported;
  return adapters_.at(*adapter).powered ? CentralState::PoweredOn : CentralState::PoweredOff;
}

void BluezSession::setState(CentralState state) {
  std::lock_guard lock(mutex_);
  // reconcile() calls this each turn; without this return every turn would send off the waiting
  // batches and repeat the state.
  if (state == state_) return;
  handOverLocked();  // what was heard before the change is reported before it
  state_ = state;
  for (const Listener& l : listeners_) l.listener->sessionStateChanged(state);
}

// An empty result means that nobody scans. That differs from a scan that names no service, which
// is a filter too and keeps discovery running.
std::optional<ServiceFilter> BluezSession::wantedFilter() const {
  std::lock_guard lock(mutex_);
  std::vector<ServiceFilter> scans;
  for (const Listener& l : listeners_) {
    if (l.scan) scans.push_back(*l.scan);
  }
  if (scans.empty()) return std::nullopt;
  return combinedFilter(scans);
}

void BluezSession::updateDiscovery() {
  const std::string* adapter = currentAdapter();
  if (!adapter || !adapters_.at(*adapter).powered || accessDenied_ || discovery_.failed) return;
  const std::optional<ServiceFilter>& wanted = wantedFilter_;
  // Nothing to do when discovery already runs with the wanted filter, or is idle and nobody scans.
  // A changed filter on a running discovery passes on, but only sets the filter, as the start
  // below is skipped.
  if (wanted ? discovery_.active && discovery_.filter == wanted : !discovery_.active) return;
  auto proxy = sdbus::createProxy(*bus_, kService, *adapter);
  // Names the call in progress, so that the handler below can say which one was refused.
  const char* step = "StopDiscovery";
  try {
    if (!wanted) {
      (void)proxy->createMethodCall(kAdapterInterface, step).send(kCallTimeoutUs);
      discovery_ = {};
      return;
    }
    if (discovery_.filter != wanted) {
      step = "SetDiscoveryFilter";
      // DuplicateData asks bluetoothd to signal data it has seen before as well; repeats are left
      // out later, for each listener that wants none.
      std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                   {"DuplicateData", sdbus::Variant(true)}};
      // Without a service to look for, UUIDs is left out, so bluetoothd does not select by
      // service.
      if (*wanted && !(*wanted)->empty()) {
        std::vector<std::string> uuids;
        for (const std::string& uuid : **wanted) uuids.push_back(bluezUuidText(uuid));
        filter.emplace("UUIDs", sdbus::Variant(uuids));
      }
      auto call = proxy->createMethodCall(kAdapterInterface, step);
      call << filter;
      (void)call.send(kCallTimeoutUs);
      // Noted as soon as it is accepted: if the start below then fails because the adapter is not
      // ready, a retry need not set it again.
      discovery_.filter = wanted;
    }
    if (!discovery_.active) {
      step = "StartDiscovery";
      (void)proxy->createMethodCall(kAdapterInterface, step).send(kCallTimeoutUs);
      discovery_.active = true;
    }
  } catch (const sdbus::Error& e) {
    if (e.getName() == "org.bluez.Error.InProgress") {
      discovery_.active = true;  // ours is running already
    } else if (e.getName() == "org.bluez.Error.NotReady") {
      // The adapter is powering down; its Powered change follows.
    } else if (!wanted && e.getName() == "org.bluez.Error.Failed") {
      discovery_ = {};  // bluetoothd had ended it already
    } else {
      refused(step, e.getName(), e.getMessage());
    }
  }
}

void BluezSession::onNameOwnerChanged(sdbus::Message& message) {
  std::string name, oldOwner, newOwner;
  message >> name >> oldOwner >> newOwner;
  if (name != kService) return;
  // A new owner is a new process, so nothing known of the old one holds. The next reconcile()
  // reads the objects again and reports the state.
  forgetBluez();
  bluezPresent_ = !newOwner.empty();
  objectsStale_ = bluezPresent_;
  if (!bluezPresent_) logf("Bluetooth: bluetoothd left the system bus");
}

void BluezSession::onInterfacesAdded(sdbus::Message& message) {
  sdbus::ObjectPath path;
  message >> path;
  // Reading the path has left the cursor at the interfaces, where addObject() goes on.
  addObject(path, message, true);
}

// `interfaces` must stand at an a{sa{sv}}, as in a signal and in each entry of the listing. Each
// branch has to read its properties to their end, or the walk would lose its place.
void BluezSession::addObject(const std::string& path, sdbus::Message& interfaces, bool justAdded) {
  sd_bus_message* props = rawMessage(interfaces);
  readInterfaces(props, [&](const std::string& interface) {
    if (interface == kAdapterInterface) {
      AdapterProperties adapter;
      readAdapterProperties(props, adapter);
      adapters_[path].powered = adapter.powered.value_or(false);
    } else if (interface == kDeviceInterface) {
      DeviceProperties update;
      readDeviceProperties(props, update);
      const bool heard = justAdded && update.rssi;  // a device object that appears with an RSSI was just heard
      // Starts empty and replaces any earlier entry, so a path used again inherits nothing from
      // the device before.
      Device device;
      device.address = update.address.value_or(addressFromPath(path));
      device.update(std::move(update));
      // Reported before the move below empties it.
      if (heard) deviceHeard(path, device);
      devices_[path] = std::move(device);
    } else {
      skipProperties(props);
    }
  });
}

void BluezSession::onInterfacesRemoved(sdbus::Message& message) {
  sdbus::ObjectPath object;
  std::vector<std::string> interfaces;
  message >> object >> interfaces;
  const std::string path = object;
  if (std::ranges::find(interfaces, kDeviceInterface) != interfaces.end()) devices_.erase(path);
  if (std::ranges::find(interfaces, kAdapterInterface) != interfaces.end()) {
    // Asked before the erase, after which currentAdapter() would name another adapter or none.
    const bool wasCurrent = currentAdapter() && *currentAdapter() == path;
    adapters_.erase(path);
    std::erase_if(devices_, [&](const auto& entry) { return isUnder(entry.first, path); });
    // The discovery ended with its adapter; the next one, if any, needs a filter and a start of
    // its own.
    if (wasCurrent) discovery_ = {};
  }
}

void BluezSession::onPropertiesChanged(sdbus::Message& message) {
  sd_bus_message* m = rawMessage(message);
  const std::string_view path = messagePath(m);
  const std::string_view interface = readString(m);
  if (interface == kAdapterInterface) {
    auto adapter = adapters_.find(path);
    // An adapter not listed yet is passed over; its listing will carry the power state.
    if (adapter == adapters_.end()) return;
    AdapterProperties change;
    readAdapterProperties(m, change);
    // Never null here, as the adapter just found is in adapters_.
    const bool current = path == *currentAdapter();
    if (change.powered) {
      adapter->second.powered = *change.powered;
      // Powering off ends every discovery session; it must be asked for again.
      if (current && !*change.powered) discovery_ = {};
    }
    // Discovery ended by bluetoothd: ask for it (and its filter) again.
    if (current && change.discovering == false && discovery_.active) discovery_ = {};
  } else if (interface == kDeviceInterface) {
    // Read whole into a local first, so a malformed body that throws midway leaves the stored
    // device as it was.
    DeviceProperties change;
    readDeviceProperties(m, change);
    auto known = devices_.find(path);
    // A change can name a device not stored yet; it starts empty, with the address taken from its
    // path if the message has none.
    if (known == devices_.end()) known = devices_.emplace(std::string(path), Device{}).first;
    Device& device = known->second;
    if (device.address.empty()) device.address = change.address.value_or(addressFromPath(path));
    // bluetoothd signals a received advertisement by a new RSSI or new data.
    const bool heard = change.rssi || change.manufacturerData || change.serviceData;
    // Merged before reporting, so the advertisement also carries what earlier signals told, such
    // as the name, when this one holds just an RSSI.
    device.update(std::move(change));
    if (heard) deviceHeard(path, device);
  }
}

void BluezSession::deviceHeard(std::string_view path, const Device& device) {
  if (monitor_ && monitor_->running()) return;  // the monitor channel hears every advertisement itself
  const std::string* adapter = currentAdapter();
  // Devices of other adapters stay in devices_ but are not reported.
  if (!adapter || !isUnder(path, *adapter)) return;
  // Written over a reported advertisement given back: assignments keep a string's or a
  // vector's buffer when it is large enough.
  Advertisement ad = spareAdvertisement();
  if (device.manufacturerData.empty()) {
    ad.manufacturerData.reset();
  } else {
    ad.manufacturerData = device.manufacturerData;
  }
  ad.serviceUuids = device.uuids;
  ad.rssi = device.rssi;
  ad.address = device.address;
  ad.scanResponse = false;
  ad.serviceData = device.serviceData;
  ad.localName = device.name;
  // Unknown until bluetoothd has told the type. For a random one the address itself shows the
  // kind: "D4:..." starts with the bits 11 and is static.
  ad.addressType = !device.randomAddress ? AddressType::Unknown
                   : *device.randomAddress ? randomAddressType(device.address)
                                           : AddressType::Public;
  ad.txPowerLevel = device.txPower;
  ad.appearance = device.appearance;
  ad.flags = device.flags;
  deliver(std::move(ad));
}

// A signal carries only what changed, so absent fields keep their last value. The address is not
// taken over here; the callers set it.
void BluezSession::Device::update(DeviceProperties&& change) {
  if (change.rssi) rssi = *change.rssi;
  if (change.manufacturerData) manufacturerData = std::move(*change.manufacturerData);
  if (change.uuids) uuids = std::move(*change.uuids);
  if (change.serviceData) serviceData = std::move(*change.serviceData);
  if (change.name) name = std::move(change.name);
  if (change.randomAddress) randomAddress = change.randomAddress;
  if (change.txPower) txPower = change.txPower;
  if (change.appearance) appearance = change.appearance;
  if (change.flags) flags = change.flags;
}

// The result may still hold an earlier report, so the caller must assign each field and not just
// those it has news for.
Advertisement BluezSession::spareAdvertisement() {
  std::lock_guard lock(spareMutex_);
  if (spare_.empty()) return {};
  Advertisement ad = std::move(spare_.back());
  spare_.pop_back();
  return ad;
}

// Called from the listeners' queues. A lock of its own keeps them from waiting for mutex_, and
// what exceeds 256 is freed with the vector.
void BluezSession::recycle(std::vector<Advertisement> reported) {
  std::lock_guard lock(spareMutex_);
  for (Advertisement& ad : reported) {
    if (spare_.size() >= kSpareAdvertisements) return;
    spare_.push_back(std::move(ad));
  }
}

void BluezSession::onMonitorAdvertisement(std::uint16_t index, const Advertisement& advertisement) {
  // Relaxed order is enough: the monitor's thread uses the number alone and reads no other data on
  // the strength of it.
  if (index != adapterIndex_.load(std::memory_order_relaxed)) return;
  // The monitor's thread has no deadline of its own to wait for: each goes at once.
  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  deliver(monitorScanResponses_.merge(advertisement, now));
  // deliver() has released the lock, so another thread may have sent the batch in between;
  // handOverLocked() then finds nothing to do.
  std::lock_guard lock(mutex_);
  handOverLocked();
}

void BluezSession::deliver(Advertisement advertisement) {
  std::lock_guard lock(mutex_);
  Listener* last = nullptr;  // the last listener it is for gets the advertisement itself, the others copies
  for (Listener& l : listeners_) {
    if (!l.scan || !passes(advertisement, *l.scan)) continue;
    // Counts one for each listener reached, not for each advertisement: with two that take
    // everything, 32 advertisements fill a batch of 64.
    if (heardCount_++ == 0) firstHeard_ = std::chrono::steady_clock::now();
    if (last) last->heard.push_back(advertisement);
    last = &l;
  }
  if (last) last->heard.push_back(std::move(advertisement));
  // Compares with >= because one advertisement can add several, for example from 63 to 65.
  if (heardCount_ >= kHandOverBatch) handOverLocked();
}

// The caller holds mutex_. Batches go out with the generation they were heard under, which lets
// the receiver drop those of a scan that has ended.
void BluezSession::handOverLocked() {
  if (heardCount_ == 0) return;
  for (Listener& l : listeners_) {
    if (l.heard.empty()) continue;
    std::vector<Advertisement> batch;
    batch.reserve(l.heard.size());
    // The swap leaves the listener an empty vector with room for as many again, so the next batch
    // of that size needs no growth.
    std::swap(batch, l.heard);
    l.listener->sessionAdvertisements(std::move(batch), l.generation);
  }
  heardCount_ = 0;
}

void BluezSession::handOverWhenDue() {
  std::lock_guard lock(mutex_);
  if (heardCount_ == 0) return;
  // For a batch begun at 0 ms, a turn at 1 ms arms the timer for 3 ms, and a turn at 2 ms or later
  // sends it.
  if (std::chrono::steady_clock::now() >= firstHeard_ + kHandOverDelay) return handOverLocked();
  // Armed once per batch, not per poll: a poll timeout would program the kernel's
  // timer on every message. Arming it for a new batch moves it past the moment an
  // earlier batch, handed over since, would have made it fire for nothing.
  if (timerArmedFor_ == firstHeard_) return;
  const auto due = firstHeard_ + kHandOverDeadline;
  // The timer takes an absolute time on the monotonic clock, which steady_clock reads on Linux:
  // 5,003,000,000 ns becomes 5 s and 3,000,000 ns.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  at.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Noted only on success, so a failed arming is tried again on the next turn.
  if (::timerfd_settime(handOverTimer_, TFD_TIMER_ABSTIME, &at, nullptr) == 0) timerArmedFor_ = firstHeard_;
}

}  // namespace ovt::detail::bluez
