// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "orvelant/platform/BleCentral.h"

namespace ovt::detail::hci {

// One frame of the kernel's HCI monitor channel (the one btmon reads): a 6-byte
// header (opcode, controller index, payload length, all little-endian), then the payload.
struct MonitorFrame {
  std::uint16_t opcode = 0;
  std::uint16_t index = 0;
  std::span<const std::uint8_t> payload;
};

inline constexpr std::uint16_t kMonitorEventPacket = 0x0003;

// The frame in `bytes`; nullopt when the header is cut or the length disagrees.
std::optional<MonitorFrame> parseMonitorFrame(std::span<const std::uint8_t> bytes);

// Reads LE advertising reports off the monitor channel on a thread of its own, at
// the full rate the controllers deliver them, whoever started the scan. Needs
// CAP_NET_RAW and a kernel with Bluetooth.
class HciMonitor {
 public:
  // Called on the monitor's thread with the controller index (hci0 is 0).
  using Handler = std::function<void(std::uint16_t index, const Advertisement& advertisement)>;

  // Opens the channel and starts reading; nullptr with `error` set when the
  // process may not open it or the kernel has no Bluetooth.
  static std::unique_ptr<HciMonitor> open(Handler handler, std::string& error);
  // Stops the thread; `handler` is not called after this returns.
  ~HciMonitor();
  HciMonitor(const HciMonitor&) = delete;
  HciMonitor& operator=(const HciMonitor&) = delete;
  // False once the channel has failed (logged); nothing more comes from it then.
  bool running() const { return running_.load(std::memory_order_relaxed); }

 private:
  HciMonitor(int socket, int wake, Handler handler);
  void run();

  int socket_;
  int wake_;  // eventfd that ends run()
  Handler handler_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace ovt::detail::hci
