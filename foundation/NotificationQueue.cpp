#include "foundation/NotificationQueue.h"

#include <algorithm>

struct NotificationQueue::Subscriptions {
  std::vector<std::shared_ptr<NotificationObj>> list;

  void Remove(const std::shared_ptr<NotificationObj>& registration) {
    if (!registration) return;
    auto at = std::find(list.begin(), list.end(), registration);
    if (at != list.end()) list.erase(at);
    registration->mReceiver.reset();
  }
};

AutoReleaser::~AutoReleaser() {
  // A destructor cannot reach a subclass's override; NotificationHandle adds none.
  AutoReleaser::ReleaseNow();
}

void AutoReleaser::ReleaseNow() {
  if (!what) return;
  auto held = std::move(what);
  what = nullptr;
  held->Release();
}

NotificationQueue::NotificationQueue() : subs(std::make_shared<Subscriptions>()) {}

NotificationQueue::~NotificationQueue() = default;

std::shared_ptr<NotificationHandle> NotificationQueue::AddListener(const std::shared_ptr<NotificationReceiver>& receiver,
                                                                   int32_t id, const std::string& name) {
  auto registration = std::make_shared<NotificationObj>(subs, receiver, id, name);
  subs->list.push_back(registration);
  return std::make_shared<NotificationHandle>(registration);
}

void NotificationQueue::NotifyAll(const Variant& value) {
  const auto copy = subs->list;
  for (const auto& registration : copy) {
    auto receiver = registration->Receiver();
    if (!receiver) continue;
    receiver->Notify(registration->recID, value);
  }
}

void NotificationQueue::RemoveListener(const std::shared_ptr<NotificationObj>& registration) {
  subs->Remove(registration);
}

bool NotificationQueue::Empty() const { return subs->list.empty(); }

NotificationObj::NotificationObj(std::weak_ptr<NotificationQueue::Subscriptions> owner,
                                 const std::shared_ptr<NotificationReceiver>& receiver, int32_t id,
                                 std::string name)
    : rcvrName(std::move(name)), mReceiver(receiver), recID(id), owner(std::move(owner)) {}

void NotificationObj::Release() {
  if (auto queue = owner.lock()) queue->Remove(shared_from_this());
  owner.reset();
  mReceiver.reset();
}

std::shared_ptr<NotificationReceiver> NotificationObj::Receiver() const { return mReceiver.lock(); }
