#include "platform/bluetooth/bluez/bluez_central.h"

#include "platform/bluetooth/central_link.h"

namespace ovt::detail::bluez {

// The session's view of one central: hands its news to the central's queue.
class BluezCentral::Listener final : public SessionListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<CentralLink> link, std::weak_ptr<BluezSession> session)
      : link_(std::move(link)), session_(std::move(session)) {}

  void sessionStateChanged(CentralState state) override {
    link_->queue()->async([link = link_, state] {
      link->setState(state);
      link->tellState();
    });
  }

  // One task for the whole batch: the queue wakes once for it. The batch then goes
  // back to the session, which reuses its storage.
  void sessionAdvertisements(std::vector<Advertisement> advertisements, std::uint64_t generation) override {
    link_->queue()->async([self = shared_from_this(), advertisements = std::move(advertisements), generation]() mutable {
      for (const Advertisement& advertisement : advertisements) {
        if (!self->link_->deliver(advertisement, generation)) break;
      }
      if (auto session = self->session_.lock()) session->recycle(std::move(advertisements));
    });
  }

  const std::shared_ptr<CentralLink>& link() const { return link_; }

 private:
  const std::shared_ptr<CentralLink> link_;
  std::weak_ptr<BluezSession> session_;  // weak: the session holds this listener
};

BluezCentral::BluezCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue,
                           std::shared_ptr<BluezSession> session)
    : session_(std::move(session)),
      queue_(std::move(queue)),
      listener_(std::make_shared<Listener>(std::make_shared<CentralLink>(delegate, queue_, CentralState::Unknown),
                                           session_)) {
  listener_->link()->attach(*this);
  session_->addListener(listener_);
}

BluezCentral::~BluezCentral() {
  session_->removeListener(listener_.get());
  listener_->link()->detach();
  if (!queue_->isCurrent()) queue_->sync([] {});
}

CentralState BluezCentral::state() const { return listener_->link()->state(); }

void BluezCentral::scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                                  bool allowDuplicates) {
  // The session filters by service; the link by scan and by duplicates.
  const std::uint64_t generation = listener_->link()->startScan(std::nullopt, allowDuplicates);
  session_->setScan(listener_.get(), makeServiceFilter(services), generation);
}

void BluezCentral::stopScan() {
  listener_->link()->stopScan();
  session_->setScan(listener_.get(), std::nullopt, 0);
}

bool BluezCentral::isScanning() const { return listener_->link()->hearing(); }

}  // namespace ovt::detail::bluez
