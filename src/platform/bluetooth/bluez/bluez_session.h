// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sdbus-c++/TypeTraits.h>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/LinuxBackends.h"
#include "platform/bluetooth/bluez/bluez_messages.h"
#include "platform/bluetooth/service_filter.h"
#include "platform/bluetooth/scan_response_merge.h"

namespace sdbus {
class IConnection;
class Message;
}  // namespace sdbus

namespace ovt::detail::hci {
class HciMonitor;
}

namespace ovt::detail::bluez {

// What a central hears from the session. Called with the session's lock held, on the
// session's threads (its D-Bus loop, or the HCI monitor's) or on a caller's inside
// addListener and setScan: implementations only hand the news on, and never call
// back into the session.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void sessionStateChanged(CentralState state) = 0;
  // Advertisements that passed the listener's scan filter, in the order they were
  // heard, with the generation the listener gave for that scan. Those heard close
  // together come in one call (see BluezSession), and every one heard before a state
  // change comes before that change.
  virtual void sessionAdvertisements(std::vector<Advertisement> advertisements, std::uint64_t scanGeneration) = 0;
};

// The process's one connection to bluetoothd on the system bus, shared by every
// BlueZ central: it follows the first adapter and its power, keeps one discovery
// session for all listeners that scan, and hands each the advertisements that pass
// its filter. It survives bluetoothd restarts (NameOwnerChanged) and the loss of
// the bus itself (reconnecting every second), reporting Unsupported meanwhile.
// Advertisements from D-Bus are handed over in batches, each at most a couple of
// milliseconds after its first one was heard: a listener that posts each batch to a
// queue wakes that queue once per batch rather than once per advertisement.
// All member functions are thread-safe.
class BluezSession {
 public:
  // The session shared by the centrals alive now; made with `source` when there is
  // none (a later caller's source is then ignored).
  static std::shared_ptr<BluezSession> shared(BluetoothSource source);

  explicit BluezSession(BluetoothSource source);
  ~BluezSession();
  BluezSession(const BluezSession&) = delete;
  BluezSession& operator=(const BluezSession&) = delete;

  // `listener` hears the current state at once when it is known, then every change.
  void addListener(std::shared_ptr<SessionListener> listener);
  // Once this returns, `listener` is called no more.
  void removeListener(const SessionListener* listener);
  // Starts (scan set) or stops (nullopt) the listener's scan. `generation` comes back
  // with each advertisement delivered for this scan.
  void setScan(const SessionListener* listener, std::optional<ServiceFilter> scan, std::uint64_t generation);
  CentralState state() const;
  // Gives back a batch once its advertisements are reported: their storage (address,
  // data, UUIDs) is reused for those heard next, so that a flood allocates nothing per
  // advertisement on the loop thread and frees nothing on the listener's.
  void recycle(std::vector<Advertisement> reported);

 private:
  struct Listener {
    std::shared_ptr<SessionListener> listener;
    std::optional<ServiceFilter> scan;
    std::uint64_t generation = 0;
    std::vector<Advertisement> heard;  // for this scan, not yet handed over
  };
  struct Adapter {
    bool powered = false;
  };
  struct Device {
    std::string address;
    long rssi = 0;
    std::vector<std::uint8_t> manufacturerData;
    std::vector<std::string> uuids;
    std::vector<ServiceData> serviceData;
    std::optional<std::string> name;
    std::optional<bool> randomAddress;
    std::optional<std::int8_t> txPower;
    std::optional<std::uint16_t> appearance;
    std::optional<std::uint8_t> flags;

    // Takes what `change` mentions.
    void update(DeviceProperties&& change);
  };
  // What this process's discovery session at bluetoothd is.
  struct Discovery {
    bool active = false;
    std::optional<ServiceFilter> filter;  // the UUIDs last set, when set
    bool failed = false;                  // bluetoothd refused: wait for a change
  };

  void run();
  bool connect();
  void serve();
  void disconnect();
  void waitForWake(int milliseconds);
  void wake();
  void drainWake();

  void loadObjects();
  void reconcile();
  // The discovery filter the listeners' scans need; nullopt: none scans.
  std::optional<ServiceFilter> wantedFilter() const;
  void updateDiscovery();
  CentralState computeState() const;
  void setState(CentralState state);
  const std::string* currentAdapter() const;
  void forgetBluez();
  void refused(const std::string& what, const std::string& errorName, const std::string& errorMessage);

  void onNameOwnerChanged(sdbus::Message& message);
  void onInterfacesAdded(sdbus::Message& message);
  // Takes in the a{sa{sv}} of the object at `path`; `justAdded`: it appeared now
  // (InterfacesAdded), rather than being found (GetManagedObjects).
  void addObject(const std::string& path, sdbus::Message& interfaces, bool justAdded);
  void onInterfacesRemoved(sdbus::Message& message);
  void onPropertiesChanged(sdbus::Message& message);
  void onMonitorAdvertisement(std::uint16_t index, const Advertisement& advertisement);
  void deviceHeard(std::string_view path, const Device& device);
  // A reported advertisement to write over (recycle), or a new one.
  Advertisement spareAdvertisement();
  void deliver(Advertisement advertisement);
  // Hands every listener the advertisements it has heard; with the lock held.
  void handOverLocked();
  // The same once the oldest of them waited long enough; otherwise arms the loop's
  // timer for the batch's deadline. On the loop thread.
  void handOverWhenDue();

  const BluetoothSource source_;

  // The loop thread's own: the connection and what bluetoothd said.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::vector<sdbus::Slot> matches_;
  bool bluezPresent_ = false;
  bool objectsStale_ = false;
  bool accessDenied_ = false;
  bool busLostLogged_ = false;
  // Keys are found by the message's own text, without a copy.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::map<std::string, Adapter, std::less<>> adapters_;  // by object path; the first one is used
  std::unordered_map<std::string, Device, PathHash, std::equal_to<>> devices_;
  Discovery discovery_;
  std::optional<ServiceFilter> wantedFilter_;  // the listeners' scans combined; nullopt: none scans

  // Shared with the callers' threads.
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  CentralState state_ = CentralState::Unknown;
  std::size_t heardCount_ = 0;  // advertisements waiting in the listeners' `heard`
  std::chrono::steady_clock::time_point firstHeard_;  // when the oldest of them was heard
  std::atomic<bool> dirty_{true};  // listeners' scans changed: reconcile the discovery
  std::atomic<int> adapterIndex_{-1};
  std::atomic<bool> stopping_{false};
  int handOverTimer_ = -1;     // timerfd on CLOCK_MONOTONIC (steady_clock's) for the batch deadline
  std::chrono::steady_clock::time_point timerArmedFor_;  // the batch (its first heard) the timer is set for; the loop thread's own
  int wakeFd_ = -1;
  // What the loop waits on: the wake-up counter and the batch timer always, the bus
  // while connected. Unlike poll(2), epoll keeps its waits between turns instead of
  // adding and removing one per descriptor on every turn, and a flood brings about
  // one turn per message.
  int epollFd_ = -1;
  std::mutex spareMutex_;
  std::vector<Advertisement> spare_;  // given back by recycle, at most a few batches
  hci::ScanResponseMerge monitorScanResponses_;  // only on the monitor's thread: a device's two kinds of report as one
  std::unique_ptr<hci::HciMonitor> monitor_;
  std::thread thread_;
};

}  // namespace ovt::detail::bluez
