#include "framework/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/EventLoop.h"
#include "testkit/TimerWaits.h"

TEST(Timer, SingleShotFiresOnceOnTheEventLoop) {
  Timer timer;
  int fired = 0;
  timer.Action = [&] { ++fired; };
  timer.SetPeriod(5);
  timer.SetMode(Timer::Mode::Single);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(EventLoop::ProcessEventsUntil([&] { return fired > 0; }, 120000));
  // A second firing would come before a timer of four periods started now.
  EXPECT_TRUE(testkit::ServeUntilATimerOf(20));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(timer.GetMode(), Timer::Mode::Off);
}

TEST(Timer, DestroyedTimerNeverFires) {
  int fired = 0;
  {
    Timer timer;
    timer.Action = [&] { ++fired; };
    timer.SetPeriod(1);
    timer.SetMode(Timer::Mode::Single);
  }
  // It was due before a timer of twenty times its period, started now.
  EXPECT_TRUE(testkit::ServeUntilATimerOf(20));
  EXPECT_EQ(fired, 0);
}

TEST(EventLoop, PostToMainRunsOnTheMainThread) {
  EventLoop::EnsureApplication();
  std::atomic<bool> ranOnMain{false}, ran{false};
  std::thread worker([&] {
    EventLoop::PostToMain([&] {
      ranOnMain = EventLoop::IsMainThread();
      ran = true;
    });
  });
  worker.join();
  EXPECT_TRUE(EventLoop::ProcessEventsUntil([&] { return ran.load(); }, 120000));
  EXPECT_TRUE(ranOnMain);
}
