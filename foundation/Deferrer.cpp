#include "foundation/Deferrer.h"

#include <unordered_map>
#include <vector>

#include "framework/EventLoop.h"
#include "framework/RuntimeException.h"

std::mutex Deferrer::gLock;

namespace {
// The pending calls, each keeping its Deferrer alive. Guarded by Deferrer::gLock.
std::unordered_map<const Deferrer*, std::shared_ptr<Deferrer>>& Queued() {
  static auto* queued = new std::unordered_map<const Deferrer*, std::shared_ptr<Deferrer>>();
  return *queued;
}
}  // namespace

std::shared_ptr<Deferrer> Deferrer::Enqueue(int32_t periodMs, DeferredProc proc) {
  return enqueue(periodMs, std::move(proc), {}, {});
}

std::shared_ptr<Deferrer> Deferrer::Enqueue(int32_t periodMs, DeferredProc2 proc, Variant value) {
  return enqueue(periodMs, {}, std::move(proc), std::move(value));
}

std::shared_ptr<Deferrer> Deferrer::enqueue(int32_t periodMs, DeferredProc proc, DeferredProc2 proc2,
                                            Variant value) {
  std::shared_ptr<Deferrer> d(new Deferrer());
  {
    std::lock_guard<std::mutex> hold(gLock);
    d->mAction = std::move(proc);
    d->mAction2 = std::move(proc2);
    d->mUserVal = std::move(value);
    d->mPending = true;
    Queued()[d.get()] = d;
  }
  if (EventLoop::IsMainThread()) {
    d->startTimer(periodMs);
  } else {
    // Timers belong to the main thread: start it there.
    EventLoop::PostToMain([d, periodMs] {
      if (d->IsPending()) d->startTimer(periodMs);
    });
  }
  return d;
}

void Deferrer::startTimer(int32_t periodMs) {
  mTimer = std::make_shared<Timer>();
  std::weak_ptr<Object> weak = weak_from_this();
  mTimer->Action = [weak] {
    if (auto self = std::static_pointer_cast<Deferrer>(weak.lock())) self->Event_Action();
  };
  mTimer->SetPeriod(periodMs);
  mTimer->SetMode(Timer::Mode::Single);
}

void Deferrer::stopLocked() {
  mAction = {};
  mAction2 = {};
  mUserVal = {};
  mPending = false;
  Queued().erase(this);  // may drop the queue's reference; callers hold their own
}

void Deferrer::stopTimer() {
  if (EventLoop::IsMainThread()) {
    if (mTimer) mTimer->SetMode(Timer::Mode::Off);
    return;
  }
  // A late firing finds the call no longer pending and does nothing.
  auto self = std::static_pointer_cast<Deferrer>(shared_from_this());
  EventLoop::PostToMain([self] {
    if (self->mTimer) self->mTimer->SetMode(Timer::Mode::Off);
  });
}

void Deferrer::Stop() {
  auto keep = std::static_pointer_cast<Deferrer>(shared_from_this());
  {
    std::lock_guard<std::mutex> hold(gLock);
    if (!mPending) return;
    stopLocked();
  }
  stopTimer();
}

bool Deferrer::IsPending() const {
  std::lock_guard<std::mutex> hold(gLock);
  return mPending;
}

size_t Deferrer::PendingCount() {
  std::lock_guard<std::mutex> hold(gLock);
  return Queued().size();
}

void Deferrer::Event_Action() {
  auto keep = std::static_pointer_cast<Deferrer>(shared_from_this());
  DeferredProc action;
  DeferredProc2 action2;
  Variant value;
  {
    std::lock_guard<std::mutex> hold(gLock);
    if (!mPending) return;  // cancelled from another thread meanwhile
    action = mAction;
    action2 = mAction2;
    value = mUserVal;
    stopLocked();
  }
  stopTimer();
  try {
    if (action2) action2(value);
    else if (action) action();
  } catch (const RuntimeException&) {
    // A failing handler must not disturb the event loop or other calls.
  }
}

namespace {

template <class Match>
std::vector<std::shared_ptr<Deferrer>> Collect(const Match& match) {
  std::vector<std::shared_ptr<Deferrer>> found;
  for (auto& [key, d] : Queued())
    if (match(*d)) found.push_back(d);
  return found;
}

}  // namespace

void Deferrer::Dequeue(const DeferredProc& proc) {
  std::vector<std::shared_ptr<Deferrer>> found;
  {
    std::lock_guard<std::mutex> hold(gLock);
    found = Collect([&](const Deferrer& d) { return d.mAction && d.mAction == proc; });
    for (auto& d : found) d->stopLocked();
  }
  for (auto& d : found) d->stopTimer();
}

void Deferrer::Dequeue(const DeferredProc2& proc) {
  std::vector<std::shared_ptr<Deferrer>> found;
  {
    std::lock_guard<std::mutex> hold(gLock);
    found = Collect([&](const Deferrer& d) { return d.mAction2 && d.mAction2 == proc; });
    for (auto& d : found) d->stopLocked();
  }
  for (auto& d : found) d->stopTimer();
}

void Deferrer::Dequeue(const DeferredProc2& proc, const Variant& value) {
  std::vector<std::shared_ptr<Deferrer>> found;
  {
    std::lock_guard<std::mutex> hold(gLock);
    found = Collect([&](const Deferrer& d) { return d.mAction2 && d.mAction2 == proc && d.mUserVal == value; });
    for (auto& d : found) d->stopLocked();
  }
  for (auto& d : found) d->stopTimer();
}

Deferrer::~Deferrer() {
  if (!mTimer || EventLoop::IsMainThread()) return;
  // The last reference went on a worker thread: the timer goes on the main one.
  auto timer = std::move(mTimer);
  EventLoop::PostToMain([timer]() mutable { timer.reset(); });
}
