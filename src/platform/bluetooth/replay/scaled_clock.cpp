/*
 * Runs a clock at a multiple of real speed by scaling the steady time elapsed since its
 * construction. Wall time is that scaled time added to a given start, and monotonic time is the
 * scaled time alone, so both advance together and ignore later changes to the system's wall clock.
 * Timers go the other way: their delays are divided by the speed and handed to a real timer
 * source, so that they agree with the clock's readings.
 */
#include "orvelant/platform/ScaledClock.h"

#include <atomic>
#include <functional>

namespace ovt {
namespace {

using std::chrono::nanoseconds;

// Goes through double and drops the fraction of a nanosecond; a double holds whole numbers exactly
// up to 2^53, about 104 days in nanoseconds.
nanoseconds scaled(nanoseconds d, double factor) {
  return nanoseconds(static_cast<nanoseconds::rep>(static_cast<double>(d.count()) * factor));
}

// A timer source of the real clock whose delays are given in scaled time.
class ScaledTimerSource final : public TimerSource {
 public:
  ScaledTimerSource(std::shared_ptr<TimerSource> real, double speed) : real_(std::move(real)), speed_(speed) {}

  void setTimer(Duration start, Duration interval, Duration leeway) override {
    // Kept in scaled time, so that leeway() returns the value given and not the divided one.
    leeway_ = leeway;
    // At speed 4 a start of 10 s becomes 2.5 s of real time. kNever is a marker, not a length, so
    // it is passed on unscaled.
    real_->setTimer(scaled(start, 1 / speed_), interval == kNever ? kNever : scaled(interval, 1 / speed_),
                    scaled(leeway, 1 / speed_));
  }
  void setEventHandler(std::function<void()> handler) override { real_->setEventHandler(std::move(handler)); }
  void resume() override { real_->resume(); }
  void suspend() override { real_->suspend(); }
  void cancel() override { real_->cancel(); }
  bool isCancelled() const override { return real_->isCancelled(); }
  Duration leeway() const override { return leeway_; }
  const std::shared_ptr<DispatchQueue>& queue() const override { return real_->queue(); }

 private:
  std::shared_ptr<TimerSource> real_;
  double speed_;
  std::atomic<Duration> leeway_{Duration::zero()};
};

}  // namespace

struct ScaledClock::Impl {
  SystemClock real;
  double speed;
  std::chrono::system_clock::time_point wallStart;
  std::chrono::steady_clock::time_point steadyStart = std::chrono::steady_clock::now();

  nanoseconds elapsed() const { return scaled(std::chrono::steady_clock::now() - steadyStart, speed); }
};

ScaledClock::ScaledClock(double speed, std::chrono::system_clock::time_point wallStart)
    : impl_(std::make_unique<Impl>()) {
  impl_->speed = speed;
  impl_->wallStart = wallStart;
}

ScaledClock::~ScaledClock() = default;

std::chrono::system_clock::time_point ScaledClock::now() const {
  return impl_->wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(impl_->elapsed());
}

std::chrono::steady_clock::time_point ScaledClock::monotonicNow() const {
  // Counts from zero at construction, so it compares only with readings of the same clock.
  return std::chrono::steady_clock::time_point(impl_->elapsed());
}

std::shared_ptr<TimerSource> ScaledClock::makeTimerSource(std::shared_ptr<DispatchQueue> queue) {
  return std::make_shared<ScaledTimerSource>(impl_->real.makeTimerSource(std::move(queue)), impl_->speed);
}

double ScaledClock::speed() const { return impl_->speed; }

std::chrono::system_clock::time_point ScaledClock::start() const { return impl_->wallStart; }

nanoseconds ScaledClock::realTimeUntil(std::chrono::system_clock::time_point when) const {
  return scaled(when - now(), 1 / impl_->speed);
}

}  // namespace ovt
