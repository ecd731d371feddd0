#pragma once
// A synchronous listener list: NotifyAll hands a value to every registered
// receiver, in registration order, on the caller's thread. A registration
// holds its queue and its receiver weakly and ends when the handle that
// AddListener returned is released or dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/Variant.h"

class NotificationReceiver {
 public:
  virtual ~NotificationReceiver() = default;
  virtual void Notify(int32_t id, const Variant& value) = 0;
};

class Releasable {
 public:
  virtual ~Releasable() = default;
  // Gives up what the object stands for.
  virtual void Release() = 0;
};

class NotificationObj;

class NotificationQueue;

// Release-once scope guard: releases what it holds on ReleaseNow or when it
// goes, whichever comes first.
class AutoReleaser {
 public:
  explicit AutoReleaser(std::shared_ptr<Releasable> what) : what(std::move(what)) {}
  virtual ~AutoReleaser();
  AutoReleaser(const AutoReleaser&) = delete;
  AutoReleaser& operator=(const AutoReleaser&) = delete;

  virtual void ReleaseNow();

 private:
  std::shared_ptr<Releasable> what;
};

// What AddListener returns, so that a holder's field says what it guards.
class NotificationHandle : public AutoReleaser {
 public:
  using AutoReleaser::AutoReleaser;
};

class NotificationQueue {
 public:
  NotificationQueue();
  virtual ~NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Registers the receiver at the end of the list; the registration lasts
  // as long as the returned handle (or until released or removed).
  virtual std::shared_ptr<NotificationHandle> AddListener(const std::shared_ptr<NotificationReceiver>& receiver,
                                                          int32_t id, const std::string& name);
  // Calls Notify(id, value) on every live receiver; receivers may change the
  // list meanwhile (the delivery goes over a copy). An error raised by a
  // receiver ends the delivery and reaches the caller.
  virtual void NotifyAll(const Variant& value);
  // Takes the registration out of the list and cuts it from its receiver.
  virtual void RemoveListener(const std::shared_ptr<NotificationObj>& registration);
  virtual bool Empty() const;

  // The list, shared with the registrations' weak back references, so a
  // queue may be a plain member of its owner.
  struct Subscriptions;

 private:
  std::shared_ptr<Subscriptions> subs;
};

// One registration.
class NotificationObj : public Releasable, public std::enable_shared_from_this<NotificationObj> {
 public:
  NotificationObj(std::weak_ptr<NotificationQueue::Subscriptions> owner,
                  const std::shared_ptr<NotificationReceiver>& receiver, int32_t id, std::string name);

  // Removes the registration from its queue, once.
  void Release() override;
  // The receiver, when it can still be reached.
  std::shared_ptr<NotificationReceiver> Receiver() const;

  std::string rcvrName;
  std::weak_ptr<NotificationReceiver> mReceiver;
  int32_t recID = 0;

 private:
  friend class NotificationQueue;
  std::weak_ptr<NotificationQueue::Subscriptions> owner;
};
