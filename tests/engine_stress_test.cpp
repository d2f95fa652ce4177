// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "orvelant/OVTContextManager.h"
#include "support/engine_fixture.h"

namespace ovt {
namespace {

using testing::EngineTest;
using testing::sensorAdvertisement;

constexpr int kSensors = 40;
constexpr int kAdvertisements = 20000;
constexpr int kClockSteps = 400;
constexpr int kLocationReports = 400;
constexpr int kApplicationRounds = 100;
constexpr char kUuid[] = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// Set around the scan calls of this test, on whichever thread makes them: the lost reports
// of a stop are not logged, every other presence change is.
thread_local bool tInsideScanCall = false;

void scanCall(void (*call)()) {
  const bool outer = std::exchange(tInsideScanCall, true);
  call();
  tInsideScanCall = outer;
}

// A 16-bit service UUID of its own for each sensor, in the form the centrals hand over.
std::string sensorKey(int i) { return fmt::format("{:04X}", 0x5100 + i); }

// Works out from the callbacks how many log rows the engine must have written: one for
// every record that appears or comes back, and one for every loss reported outside a stop.
class AccountingDelegate {
 public:
  AccountingDelegate() {
    delegate.contextManagerForBeacon = [this](OVTContextManager&, const BeaconRecord& record) {
      {
        std::lock_guard lock(mutex_);
        auto [previous, isNew] = lastStatus_.try_emplace(record.get(), 0);
        if (record->status() == 1 && (isNew || previous->second != 1)) ++expectedRows_;
        if (record->status() == 2 && !tInsideScanCall) ++expectedRows_;
        previous->second = record->status();
        ++reports_;
      }
      // Now and then the application restarts scanning, or reads the log, from inside.
      if (restarts && record->status() == 1 && ++callbacks_ % 997 == 0) {
        scanCall(OVTContextManager::stopLeScan);
        OVTContextManager::selectBeaconLogAllCountWithCompletionBlock([](std::size_t) {});
        scanCall(OVTContextManager::startLeScan);
      }
    };
    delegate.contextManagerDidByteArray = [this](OVTContextManager&, const std::vector<std::string>& bytes) {
      if (bytes.size() != 22) wrongByteLists_++;
    };
    delegate.contextManagerDidRangeBeaconSensors = [this](OVTContextManager&, const std::vector<BeaconRecord>& list) {
      if (list.empty()) wrongByteLists_++;
    };
    delegate.emergencyCallbackForBeacon = [this](OVTContextManager&, const BeaconRecord&) { emergencies_++; };
  }

  OVTContextManagerDelegate delegate;
  std::atomic<bool> restarts{true};

  std::size_t expectedRows() const {
    std::lock_guard lock(mutex_);
    return expectedRows_;
  }
  std::size_t reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  int wrongCallbacks() const { return wrongByteLists_ + emergencies_; }

 private:
  mutable std::mutex mutex_;
  std::map<const OVTBeaconDataModel*, std::int64_t> lastStatus_;
  std::size_t expectedRows_ = 0;
  std::size_t reports_ = 0;
  std::atomic<int> callbacks_{0};
  std::atomic<int> wrongByteLists_{0};
  std::atomic<int> emergencies_{0};
};

// Runs `work` on a thread of its own; the returned wait fails the test on a deadlock.
class Worker {
 public:
  explicit Worker(std::function<void()> work) : done_(std::async(std::launch::async, std::move(work))) {}
  void finish(const char* name) {
    if (done_.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      std::cerr << name << " is stuck: deadlock" << std::endl;
      std::abort();
    }
    done_.get();
  }

 private:
  std::future<void> done_;
};

// How far the flood has got: the other threads keep pace with it, so that all four overlap.
class Pace {
 public:
  void advanceTo(int done) {
    {
      std::lock_guard lock(mutex_);
      done_ = done;
    }
    moved_.notify_all();
  }
  // Waits until the flood is `fraction` of the way through.
  void waitFor(double fraction) {
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] { return done_ >= fraction * kAdvertisements; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  int done_ = 0;
};

class EngineStressTest : public EngineTest {};

TEST_F(EngineStressTest, FourThreadsAtOnceLeaveTheListAndTheLogConsistent) {
  AccountingDelegate accounting;
  engine().setIsLogSave(true);
  OVTContextManager::setBeaconExitTime(1);
  OVTContextManager::setBeaconType(1);
  OVTContextManager::setDelegate(&accounting.delegate);
  scanCall(OVTContextManager::startLeScan);
  settle();
  const Uuid beaconUuid = *Uuid::parse(kUuid);
  location().setBeaconsInRange({Beacon{beaconUuid, 1, 1, -50}, Beacon{beaconUuid, 2, 1, -60}});

  Pace pace;
  // The operations queue: a flood of advertisements, some sensors far rarer than others.
  Worker flood([&] {
    for (int i = 1; i <= kAdvertisements; ++i) {
      const int sensor = (i % 7 == 0) ? (i / 7) % kSensors : i % (kSensors / 4);
      central().inject(sensorAdvertisement(sensorKey(sensor), {}, -40 - i % 30));
      if (i % 250 == 0) {
        EXPECT_TRUE(central().waitUntilIdle());  // the queue keeps up
        pace.advanceTo(i);
      }
    }
  });
  // The main queue: lost timers fire as time goes by.
  Worker clock([&] {
    for (int i = 0; i < kClockSteps; ++i) {
      pace.waitFor(double(i) / kClockSteps);
      env.clock->advance(0.05);
    }
  });
  // The location service's thread: state reports, in and out, and ranging reports.
  Worker locationReports([&] {
    auto region = std::make_shared<BeaconRegion>(beaconUuid, kOVTBeaconRegionID);
    for (int i = 0; i < kLocationReports; ++i) {
      pace.waitFor(double(i) / kLocationReports);
      location().reportState(region, i % 10 == 9 ? RegionState::Outside : RegionState::Inside);
      location().deliverRangingReports();
    }
  });
  // The application: starting, stopping, reading the list and the log.
  Worker application([&] {
    for (int i = 0; i < kApplicationRounds; ++i) {
      pace.waitFor(double(i) / kApplicationRounds);
      scanCall(OVTContextManager::startLeScan);
      OVTContextManager::selectBeaconLogAllCountWithCompletionBlock([](std::size_t) {});
      EXPECT_LE(OVTContextManager::shareInstance()->rangeBeaconSensors().size(), std::size_t{kSensors + 1});
      if (i % 25 == 0) OVTContextManager::selectBeaconLogAllWithCompletionBlock([](const std::vector<BeaconRecord>*) {});
      if (i % 10 == 9) scanCall(OVTContextManager::stopLeScan);
    }
    scanCall(OVTContextManager::startLeScan);
  });
  flood.finish("the advertisement flood");
  clock.finish("the clock");
  locationReports.finish("the location reports");
  application.finish("the application");
  // Every sensor once more, so that each has its record.
  accounting.restarts = false;
  scanCall(OVTContextManager::startLeScan);
  settle();
  for (int sensor = 0; sensor < kSensors; ++sensor) central().inject(sensorAdvertisement(sensorKey(sensor)));
  settle();
  env.mainQueue->drain();

  // One record per sensor key, one for the iBeacon UUID (group type 0), each present or lost.
  std::map<std::string, int> perKey;
  for (const auto& record : engine().rangeBeaconSensors()) {
    perKey[*record->uuid()]++;
    EXPECT_TRUE(record->status() == 1 || record->status() == 2);
  }
  EXPECT_EQ(perKey.size(), static_cast<std::size_t>(kSensors + 1));
  for (const auto& [key, count] : perKey) EXPECT_EQ(count, 1) << key;
  EXPECT_EQ(accounting.wrongCallbacks(), 0);
  EXPECT_GT(accounting.reports(), static_cast<std::size_t>(kSensors));
  EXPECT_EQ(logCount(), accounting.expectedRows());
}

}  // namespace
}  // namespace ovt
