#pragma once
// The framework's timer: fires its action on the main event loop after
// Period milliseconds, once (Single) or repeatedly (Multiple). Created, set
// and destroyed on the main thread. A destroyed timer never fires.

#include <functional>
#include <memory>

class QTimer;

class Timer {
 public:
  enum class Mode { Off, Single, Multiple };

  Timer();
  virtual ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  int Period() const { return mPeriod; }
  void SetPeriod(int ms);
  Mode GetMode() const { return mMode; }
  void SetMode(Mode mode);  // Single or Multiple (re)starts the period; Off stops
  void Reset();             // starts the period again when the timer is on

  // Called on each firing when set; otherwise Event_Action does nothing.
  std::function<void()> Action;

 protected:
  virtual void Event_Action();

 private:
  void fired();
  std::unique_ptr<QTimer> mTimer;
  int mPeriod = 1000;
  Mode mMode = Mode::Off;
};
