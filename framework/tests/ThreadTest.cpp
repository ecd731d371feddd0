/*
 * Tests Thread: a run happens off the main thread, and one object can run again after Join. A
 * second Start during a run is refused. An exception escaping a run is kept and handed to
 * UnhandledException on the main thread. A run may also delete its own Thread object.
 */
#include "framework/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "framework/EventLoop.h"
#include "framework/RuntimeException.h"

TEST(Thread, RunsOnItsOwnThreadAndCanRunAgain) {
  std::atomic<int> runs{0};
  std::atomic<bool> onMain{true};
  EventLoop::EnsureApplication();
  Thread worker([&] {
    onMain = EventLoop::IsMainThread();
    ++runs;
  });
  ASSERT_TRUE(worker.Start());
  worker.Join();
  EXPECT_FALSE(onMain);
  EXPECT_FALSE(worker.IsRunning());
  ASSERT_TRUE(worker.Start());
  worker.Join();
  EXPECT_EQ(runs, 2);
}

TEST(Thread, RefusesASecondStartWhileRunning) {
  std::promise<void> release;
  // The run blocks on this shared future until release is set, which keeps the worker running
  // while IsRunning and the refused Start are checked.
  std::shared_future<void> released = release.get_future().share();
  Thread worker([released] { released.wait(); });
  ASSERT_TRUE(worker.Start());
  EXPECT_TRUE(worker.IsRunning());
  EXPECT_FALSE(worker.Start());
  release.set_value();
  worker.Join();
}

TEST(Thread, AnEscapingExceptionIsKeptAndHandedToTheMainThread) {
  EventLoop::EnsureApplication();
  std::atomic<bool> handled{false};
  std::atomic<bool> handledOnMain{false};
  Thread::UnhandledException = [&](std::exception_ptr error) {
    handledOnMain = EventLoop::IsMainThread();
    try {
      std::rethrow_exception(error);
    } catch (const IOException& e) {
      handled = e.Message == "disk gone";
    }
  };
  Thread worker([] { throw IOException("disk gone"); });
  worker.Start();
  worker.Join();
  EXPECT_TRUE(worker.LastException() != nullptr);
  // The hook is reached on the main thread, so events are processed until it sets handled, bounded
  // by 120000.
  EXPECT_TRUE(EventLoop::ProcessEventsUntil([&] { return handled.load(); }, 120000));
  EXPECT_TRUE(handledOnMain);
  // Reset, since the hook captures this test's locals, which are gone once the test returns.
  Thread::UnhandledException = nullptr;
}

TEST(Thread, ARunMayDestroyItsOwnThreadObject) {
  // Told by a thread-local object of the run, which goes when the thread
  // ends, after the whole tail of the run: the tail must not touch the
  // deleted object (the address sanitizer watches).
  struct TellAtThreadEnd {
    std::promise<void>* ended;
    ~TellAtThreadEnd() { ended->set_value(); }
  };
  std::promise<void> ended;
  std::future<void> hasEnded = ended.get_future();
  auto* worker = new Thread;
  worker->Run = [worker, &ended] {
    thread_local TellAtThreadEnd tell{&ended};  // the closure goes with the object
    delete worker;
  };
  worker->Start();
  // Waiting on the thread-local's destructor means the run's whole tail has finished before the
  // test returns and ended is destroyed.
  hasEnded.wait();
}
