#include "platform/bluetooth/bluez/bluez_central.h"

#include <mutex>
#include <unordered_set>

namespace ovt::detail::bluez {

// The session's view of one central: hands its news to the central's queue.
class BluezCentral::Listener final : public SessionListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(BleCentral& central, BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue,
           std::weak_ptr<BluezSession> session)
      : central_(central), delegate_(delegate), queue_(std::move(queue)), session_(std::move(session)) {}

  void sessionStateChanged(CentralState state) override {
    queue_->async([self = shared_from_this(), state] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) return;
        self->state_ = state;
      }
      self->delegate_.centralManagerDidUpdateState(self->central_);
    });
  }

  // One task for the whole batch: the queue wakes once for it. The batch then goes
  // back to the session, which reuses its storage.
  void sessionAdvertisements(std::vector<Advertisement> advertisements, std::uint64_t generation) override {
    queue_->async([self = shared_from_this(), advertisements = std::move(advertisements), generation]() mutable {
      self->report(advertisements, generation);
      if (auto session = self->session_.lock()) session->recycle(std::move(advertisements));
    });
  }

  // On the queue: the batch's advertisements to the delegate while their scan runs.
  void report(const std::vector<Advertisement>& advertisements, std::uint64_t generation) {
    for (const Advertisement& advertisement : advertisements) {
      {
        // Checked before each one: a delegate callback may stop the scan.
        std::lock_guard lock(mutex_);
        if (closed_ || !scanning_ || generation_ != generation) return;
        if (!allowDuplicates_ && !seen_.insert(advertisement.address).second) continue;
      }
      delegate_.centralManagerDidDiscoverPeripheral(central_, advertisement);
    }
  }

  // The generation of the new scan.
  std::uint64_t startScan(bool allowDuplicates) {
    std::lock_guard lock(mutex_);
    scanning_ = true;
    allowDuplicates_ = allowDuplicates;
    seen_.clear();
    return ++generation_;
  }
  void stopScan() {
    std::lock_guard lock(mutex_);
    scanning_ = false;
    ++generation_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  CentralState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  bool scanning() const {
    std::lock_guard lock(mutex_);
    return scanning_ && state_ == CentralState::PoweredOn;
  }

 private:
  BleCentral& central_;
  BleCentralDelegate& delegate_;
  std::shared_ptr<DispatchQueue> queue_;
  std::weak_ptr<BluezSession> session_;  // weak: the session holds this listener
  mutable std::mutex mutex_;
  CentralState state_ = CentralState::Unknown;
  bool scanning_ = false;
  bool allowDuplicates_ = true;
  bool closed_ = false;
  std::uint64_t generation_ = 0;
  std::unordered_set<std::string> seen_;
};

BluezCentral::BluezCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue,
                           std::shared_ptr<BluezSession> session)
    : session_(std::move(session)),
      queue_(std::move(queue)),
      listener_(std::make_shared<Listener>(*this, delegate, queue_, session_)) {
  session_->addListener(listener_);
}

BluezCentral::~BluezCentral() {
  session_->removeListener(listener_.get());
  listener_->close();
  if (!queue_->isCurrent()) queue_->sync([] {});
}

CentralState BluezCentral::state() const { return listener_->state(); }

void BluezCentral::scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                                  bool allowDuplicates) {
  const std::uint64_t generation = listener_->startScan(allowDuplicates);
  session_->setScan(listener_.get(), makeServiceFilter(services), generation);
}

void BluezCentral::stopScan() {
  listener_->stopScan();
  session_->setScan(listener_.get(), std::nullopt, 0);
}

bool BluezCentral::isScanning() const { return listener_->scanning(); }

}  // namespace ovt::detail::bluez
