#pragma once
// A call made later, once, on the main event loop: how worker threads hand
// their results to windows. Any thread may enqueue, stop or dequeue; the call
// itself always runs on the main thread, outside every lock. A pending
// Deferrer is kept alive by the class's queue, so the caller may drop it.

#include <memory>
#include <mutex>

#include "framework/Delegate.h"
#include "framework/Object.h"
#include "framework/Timer.h"
#include "framework/Variant.h"

class Deferrer : public Object {
 public:
  using DeferredProc = Delegate<void()>;
  using DeferredProc2 = Delegate<void(Variant)>;

  // Schedules proc() (or proc(value)) after periodMs milliseconds; never
  // calls it before returning, even with a period of 0.
  static std::shared_ptr<Deferrer> Enqueue(int32_t periodMs, DeferredProc proc);
  static std::shared_ptr<Deferrer> Enqueue(int32_t periodMs, DeferredProc2 proc, Variant value);

  // Cancels every pending call of proc (with the value: only those whose
  // value compares equal).
  static void Dequeue(const DeferredProc& proc);
  static void Dequeue(const DeferredProc2& proc);
  static void Dequeue(const DeferredProc2& proc, const Variant& value);

  // Cancels this call; does nothing once it has run or was cancelled.
  virtual void Stop();

  bool IsPending() const;
  // How many calls are pending (tests and diagnostics).
  static size_t PendingCount();

  ~Deferrer() override;
  Deferrer(const Deferrer&) = delete;
  Deferrer& operator=(const Deferrer&) = delete;

 protected:
  Deferrer() = default;
  // The timer's action: on the main thread, stops, then makes the call.
  virtual void Event_Action();

 private:
  static std::shared_ptr<Deferrer> enqueue(int32_t periodMs, DeferredProc proc, DeferredProc2 proc2, Variant value);
  void startTimer(int32_t periodMs);
  void stopLocked();  // with gLock held
  void stopTimer();

  // Guarded by gLock.
  DeferredProc mAction;
  Variant mUserVal;
  DeferredProc2 mAction2;
  bool mPending = false;

  // Made, used and destroyed on the main thread only.
  std::shared_ptr<Timer> mTimer;

  static std::mutex gLock;
};
