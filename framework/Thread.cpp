#include "framework/Thread.h"

#include <chrono>

#include "framework/EventLoop.h"

std::function<void(std::exception_ptr)> Thread::UnhandledException;

Thread::~Thread() { Join(); }

bool Thread::Start() {
  if (mRunning.load()) return false;
  if (mThread.joinable()) mThread.join();
  {
    std::lock_guard<std::mutex> hold(mLock);
    mLastException = nullptr;
  }
  mRunning.store(true);
  mThread = std::thread([this] { body(); });
  return true;
}

void Thread::Join() {
  if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

std::exception_ptr Thread::LastException() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mLastException;
}

void Thread::Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms)); }

void Thread::Event_Run() {
  if (Run) Run();
}

void Thread::body() {
  try {
    Event_Run();
  } catch (...) {
    // An exception must not leave a std::thread (that would end the process).
    std::exception_ptr error = std::current_exception();
    {
      std::lock_guard<std::mutex> hold(mLock);
      mLastException = error;
    }
    if (UnhandledException) {
      auto handler = UnhandledException;
      EventLoop::PostToMain([handler, error] { handler(error); });
    }
  }
  mRunning.store(false);
}
