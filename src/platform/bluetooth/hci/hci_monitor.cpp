/*
 * Listens to the kernel's HCI monitor channel and turns the event packets on it into
 * advertisements for a handler. open() prepares the socket and an eventfd, and the constructor
 * starts a thread that polls both. Each datagram goes through parseMonitorFrame, then through the
 * parser kept for its controller. The destructor writes to the eventfd to end the thread.
 */
#include "platform/bluetooth/hci/hci_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "capture/hci_event_parser.h"
#include "platform/log.h"
#include "support/coding.h"

namespace ovt::detail::hci {
namespace {

// From the kernel's Bluetooth socket interface, so that no libbluetooth is needed.
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoHci = 1;
constexpr std::uint16_t kHciDevNone = 0xFFFF;
constexpr std::uint16_t kHciChannelMonitor = 2;

struct SockaddrHci {
  sa_family_t family;
  std::uint16_t device;
  std::uint16_t channel;
};

}  // namespace

// The payload is a view into `bytes`, so it lasts only as long as they do. For example 03 00 01 00
// 02 00 AA BB gives opcode 3, index 1 and a payload of 2 bytes; with AA alone the length disagrees
// and the result is nullopt.
std::optional<MonitorFrame> parseMonitorFrame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) return std::nullopt;
  MonitorFrame frame{decodeFixed16LE(bytes), decodeFixed16LE(bytes.subspan(2)), bytes.subspan(6)};
  if (frame.payload.size() != decodeFixed16LE(bytes.subspan(4))) return std::nullopt;
  return frame;
}

std::unique_ptr<HciMonitor> HciMonitor::open(Handler handler, std::string& error) {
  const int fd = ::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtProtoHci);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  SockaddrHci address{kAfBluetooth, kHciDevNone, kHciChannelMonitor};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    // Read before close(), which may change errno.
    error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<HciMonitor>(new HciMonitor(fd, wake, std::move(handler)));
}

// The thread is the last member declared, so what run() uses is set before it starts.
HciMonitor::HciMonitor(int socket, int wake, Handler handler)
    : socket_(socket), wake_(wake), handler_(std::move(handler)), thread_([this] { run(); }) {}

// Joins before closing, so that run() never polls a closed descriptor. The handler must not
// destroy the monitor: the thread would be joining itself.
HciMonitor::~HciMonitor() {
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(socket_);
  ::close(wake_);
}

void HciMonitor::run() {
  std::array<std::uint8_t, 6 + 258> buffer{};  // header and the largest event packet
  std::array<pollfd, 2> fds{{{socket_, POLLIN, 0}, {wake_, POLLIN, 0}}};
  std::map<std::uint16_t, HciEventParser> parsers;  // one per controller: split reports come in parts
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the socket, so that a stop does not wait for frames still queued.
    if (fds[1].revents) return;  // asked to stop
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // Must not block: the thread would then miss the eventfd. A frame longer than the buffer
    // arrives cut, and parseMonitorFrame drops it for its length.
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    auto frame = parseMonitorFrame({buffer.data(), static_cast<std::size_t>(n)});
    if (!frame || frame->opcode != kMonitorEventPacket) continue;
    for (const Advertisement& advertisement : parsers[frame->index].parse(frame->payload).advertisements) {
      handler_(frame->index, advertisement);
    }
  }
  logf("Bluetooth: the HCI monitor channel failed; advertisements come from bluetoothd over D-Bus again");
  running_ = false;
}

}  // namespace ovt::detail::hci
