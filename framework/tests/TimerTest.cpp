#include "framework/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/EventLoop.h"

TEST(Timer, SingleShotFiresOnceOnTheEventLoop) {
  Timer timer;
  int fired = 0;
  timer.Action = [&] { ++fired; };
  timer.SetPeriod(5);
  timer.SetMode(Timer::Mode::Single);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(EventLoop::ProcessEventsUntil([&] { return fired > 0; }, 2000));
  EventLoop::ProcessEvents(30);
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
  EventLoop::ProcessEvents(20);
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
  EXPECT_TRUE(EventLoop::ProcessEventsUntil([&] { return ran.load(); }, 2000));
  EXPECT_TRUE(ranOnMain);
}
