// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "support/test_platform.h"

namespace ovt::testing {

// Why the D-Bus suites cannot run on this machine (no dbus-daemon, or no dbusmock
// for Debian's /usr/bin/python3); nullopt when they can.
std::optional<std::string> missingDbusTools();

// A child process whose stdout the parent reads line by line.
class ChildProcess {
 public:
  // `stderrFile`: where its stderr goes; empty: the parent's.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stderrFile = "");
  // Waits for it to end; its exit status, -1 when killed.
  int wait();
  ~ChildProcess();  // terminates it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // The next line of its stdout, or nullopt when none came before `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

// A private system bus (dbus-daemon with a system-type configuration on a socket
// in a temporary directory, its address in DBUS_SYSTEM_BUS_ADDRESS) and, on it,
// the project's BlueZ mock (bluez_mock.py), with calls to drive the mock.
class BluezMockBus {
 public:
  using Manufacturer = std::map<std::uint16_t, std::vector<std::uint8_t>>;
  struct Discovery {
    bool discovering = false;
    std::uint32_t starts = 0;  // StartDiscovery calls that succeeded
    std::vector<std::map<std::string, sdbus::Variant>> filters;  // of the discovering clients
  };
  struct FloodStatus {
    std::uint32_t emitted = 0;
    bool done = false;
    double seconds = 0;
  };

  // `policy`: extra <policy> elements for the bus configuration.
  explicit BluezMockBus(std::string policy = "");
  ~BluezMockBus();

  // Starts bluetoothd's stand-in with these adapters (name, powered) and waits
  // until it answers.
  void startMock(const std::vector<std::pair<std::string, bool>>& adapters = {{"hci0", true}});
  // Ends it, as bluetoothd exiting.
  void stopMock();
  // Ends the bus itself, and starts it again at the same address.
  void stopBus();
  void startBus();

  void addAdapter(const std::string& name, bool powered);
  void removeAdapter(const std::string& name);
  void setPowered(const std::string& adapter, bool powered);
  // Whether the mock reported it (some client discovers and its filter lets it through).
  bool advertise(const std::string& adapter, const std::string& address, std::int16_t rssi,
                 const Manufacturer& manufacturer, const std::vector<std::string>& uuids);
  // Starts `count` advertisements over `devices` devices at `rate` per second (0: at
  // once). Device n advertises service UUID F000+n and 22 bytes of manufacturer data:
  // FF FF, device number, 4-byte big-endian sequence number per device, zeros.
  void flood(const std::string& adapter, std::uint32_t count, std::uint32_t devices, double rate);
  FloodStatus floodStatus();
  Discovery discovery(const std::string& adapter);
  // Waits (up to 10 s) until the adapter's discovery runs (or not), with at least
  // `starts` successful StartDiscovery calls; false on timeout.
  bool waitDiscovery(const std::string& adapter, bool discovering, std::uint32_t starts = 0);
  // Waits (up to 10 s) until a discovering client's UUID filter is exactly `uuids`.
  bool waitFilter(const std::string& adapter, const std::vector<std::string>& uuids);
  pid_t mockPid() const;

 private:
  sdbus::MethodCall control(const char* method);
  sdbus::MethodReply send(const sdbus::MethodCall& call);

  TempDir dir_;
  std::string policy_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> mock_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace ovt::testing
