#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sdbus-c++/TypeTraits.h>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/LinuxBackends.h"
#include "platform/bluetooth/bluez/scan_filter.h"
#include "platform/bluetooth/hci/scan_response_merge.h"

namespace sdbus {
class IConnection;
class Message;
}  // namespace sdbus

namespace ovt::detail::hci {
class HciMonitor;
}

namespace ovt::detail::bluez {

// What a central hears from the session. Called on the session's threads (its D-Bus
// loop, or the HCI monitor's), with the session's lock held: implementations only
// hand the news on, and never call back into the session.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void sessionStateChanged(CentralState state) = 0;
  // An advertisement that passed the listener's scan filter, with the generation
  // the listener gave for that scan.
  virtual void sessionAdvertisement(const Advertisement& advertisement, std::uint64_t scanGeneration) = 0;
};

// The process's one connection to bluetoothd on the system bus, shared by every
// BlueZ central: it follows the first adapter and its power, keeps one discovery
// session for all listeners that scan, and hands each the advertisements that pass
// its filter. It survives bluetoothd restarts (NameOwnerChanged) and the loss of
// the bus itself (reconnecting every second), reporting Unsupported meanwhile.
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

 private:
  struct Listener {
    std::shared_ptr<SessionListener> listener;
    std::optional<ServiceFilter> scan;
    std::uint64_t generation = 0;
  };
  struct Adapter {
    bool powered = false;
  };
  struct Device {
    std::string address;
    long rssi = 0;
    std::vector<std::uint8_t> manufacturerData;
    std::vector<std::string> uuids;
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
  void deviceHeard(const std::string& path, const Device& device);
  void deliver(const Advertisement& advertisement);

  const BluetoothSource source_;

  // The loop thread's own: the connection and what bluetoothd said.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::vector<sdbus::Slot> matches_;
  bool bluezPresent_ = false;
  bool objectsStale_ = false;
  bool accessDenied_ = false;
  bool busLostLogged_ = false;
  std::map<std::string, Adapter> adapters_;  // by object path; the first one is used
  std::unordered_map<std::string, Device> devices_;
  Discovery discovery_;

  // Shared with the callers' threads.
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  CentralState state_ = CentralState::Unknown;
  std::atomic<bool> dirty_{true};  // listeners' scans changed: reconcile the discovery
  std::atomic<int> adapterIndex_{-1};
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;
  hci::ScanResponseMerge monitorScanResponses_;  // only on the monitor's thread: a device's two kinds of report as one
  std::unique_ptr<hci::HciMonitor> monitor_;
  std::thread thread_;
};

}  // namespace ovt::detail::bluez
