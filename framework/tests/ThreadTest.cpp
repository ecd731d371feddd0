#include "framework/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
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
  std::atomic<bool> release{false};
  Thread worker([&] {
    while (!release) Thread::Sleep(1);
  });
  ASSERT_TRUE(worker.Start());
  EXPECT_TRUE(worker.IsRunning());
  EXPECT_FALSE(worker.Start());
  release = true;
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
  EXPECT_TRUE(EventLoop::ProcessEventsUntil([&] { return handled.load(); }, 2000));
  EXPECT_TRUE(handledOnMain);
  Thread::UnhandledException = nullptr;
}

TEST(Thread, ARunMayDestroyItsOwnThreadObject) {
  std::atomic<bool> done{false};
  auto* worker = new Thread;
  worker->Run = [worker, &done] {
    auto* flag = &done;  // the closure goes with the object
    delete worker;
    *flag = true;
  };
  worker->Start();
  while (!done) Thread::Sleep(1);
  Thread::Sleep(5);  // the thread's tail must not touch the deleted object
}
