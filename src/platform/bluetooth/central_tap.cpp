/*
 * Wraps the centrals another factory makes, so that a listener hears each advertisement before the
 * central's own delegate does. TapCentral makes the source's central with a TapDelegate as its
 * delegate, and hands calls down to it. Reports come back up through the TapDelegate, which puts
 * the TapCentral in the inner central's place, so the delegate sees the object its owner holds.
 */
#include <atomic>
#include <memory>

#include "orvelant/platform/BleCentral.h"

namespace ovt {
namespace {

// Passes a central's reports on to its delegate, handing each advertisement to the listener first.
class TapDelegate final : public BleCentralDelegate {
 public:
  TapDelegate(BleCentralDelegate& delegate, std::function<void(const Advertisement&)> heard)
      : delegate_(delegate), heard_(std::move(heard)) {}
  void centralManagerDidUpdateState(BleCentral& central) override { delegate_.centralManagerDidUpdateState(outer(central)); }
  void centralManagerDidDiscoverPeripheral(BleCentral& central, const Advertisement& advertisement) override {
    // Runs for each report, whatever the delegate does with it; an empty std::function would throw
    // here.
    heard_(advertisement);
    delegate_.centralManagerDidDiscoverPeripheral(outer(central), advertisement);
  }
  std::atomic<BleCentral*> outer_{nullptr};

 private:
  // Null until TapCentral's constructor body has run: a report sent while the source is still
  // making its central names the inner one.
  BleCentral& outer(BleCentral& inner) {
    BleCentral* outer = outer_.load();
    return outer ? *outer : inner;
  }
  BleCentralDelegate& delegate_;
  std::function<void(const Advertisement&)> heard_;
};

// The source's central, seen through its tap.
class TapCentral final : public BleCentral {
 public:
  // The delegate is declared before the central, so it exists when the source is called with it.
  TapCentral(std::unique_ptr<TapDelegate> delegate, CentralFactory& source, std::shared_ptr<DispatchQueue> queue)
      : delegate_(std::move(delegate)), inner_(source(*delegate_, std::move(queue))) {
    delegate_->outer_ = this;
  }
  ~TapCentral() override { inner_.reset(); }  // before the delegate it reports to
  CentralState state() const override { return inner_->state(); }
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services, bool allowDuplicates) override {
    inner_->scanForPeripheralsWithServices(std::move(services), allowDuplicates);
  }
  void stopScan() override { inner_->stopScan(); }
  bool isScanning() const override { return inner_->isScanning(); }

 private:
  std::unique_ptr<TapDelegate> delegate_;
  std::unique_ptr<BleCentral> inner_;
};

}  // namespace

CentralFactory tapCentralFactory(CentralFactory source, std::function<void(const Advertisement&)> heard) {
  // Mutable because TapCentral takes the source by non-const reference; each central's tap gets
  // its own copy of the listener.
  return [source = std::move(source), heard = std::move(heard)](
             BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) mutable -> std::unique_ptr<BleCentral> {
    return std::make_unique<TapCentral>(std::make_unique<TapDelegate>(delegate, heard), source, std::move(queue));
  };
}

}  // namespace ovt
