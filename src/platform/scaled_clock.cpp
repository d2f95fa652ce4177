// SPDX-License-Identifier: Apache-2.0
#include "orvelant/platform/ScaledClock.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "platform/saturating_time.h"

namespace ovt {
namespace {

using detail::saturatingScale;
using std::chrono::nanoseconds;

// A timer source of the real clock whose delays are given in scaled time.
class ScaledTimerSource final : public TimerSource {
 public:
  ScaledTimerSource(std::shared_ptr<TimerSource> real, double speed) : real_(std::move(real)), speed_(speed) {}

  // Real delays are the scaled ones divided by the speed: at speed 60, a start of 120 s arms the
  // real timer for 2 s. An interval of kNever is passed on unscaled, because a fraction of it
  // would be an ordinary interval and make a one-shot timer repeat.
  void setTimer(Duration start, Duration interval, Duration leeway) override {
    // Kept in scaled time, so that leeway() gives back the caller's value and not the real
    // timer's.
    leeway_ = leeway;
    real_->setTimer(saturatingScale(start, 1 / speed_), interval == kNever ? kNever : saturatingScale(interval, 1 / speed_),
                    saturatingScale(leeway, 1 / speed_));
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

  // Measured on the steady clock, so setting the machine's time does not move scaled time. At
  // speed 60, 1.5 s of real time gives 90 s.
  nanoseconds elapsed() const { return saturatingScale(std::chrono::steady_clock::now() - steadyStart, speed); }
};

ScaledClock::ScaledClock(double speed, std::chrono::system_clock::time_point wallStart)
    : impl_(std::make_unique<Impl>()) {
  // Written as a negation so that NaN is refused too. Timer delays and realTimeUntil() divide by
  // the speed, so zero must not get through.
  if (!(speed > 0) || !std::isfinite(speed)) {
    throw std::invalid_argument("a scaled clock's speed must be a finite number greater than 0");
  }
  impl_->speed = speed;
  impl_->wallStart = wallStart;
}

ScaledClock::~ScaledClock() = default;

std::chrono::system_clock::time_point ScaledClock::now() const {
  return detail::saturatingAdd(impl_->wallStart, impl_->elapsed());
}

// Counts from this clock's creation, not from the steady clock's epoch: compare it only with other
// readings of the same clock.
std::chrono::steady_clock::time_point ScaledClock::monotonicNow() const {
  return std::chrono::steady_clock::time_point(impl_->elapsed());
}

std::shared_ptr<TimerSource> ScaledClock::makeTimerSource(std::shared_ptr<DispatchQueue> queue) {
  return std::make_shared<ScaledTimerSource>(impl_->real.makeTimerSource(std::move(queue)), impl_->speed);
}

double ScaledClock::speed() const { return impl_->speed; }

std::chrono::system_clock::time_point ScaledClock::start() const { return impl_->wallStart; }

// Negative when `when` has already passed. At speed 60, a time ten scaled minutes ahead is 10 s of
// real time away.
nanoseconds ScaledClock::realTimeUntil(std::chrono::system_clock::time_point when) const {
  return saturatingScale(detail::saturatingDifference(when, now()), 1 / impl_->speed);
}

}  // namespace ovt
