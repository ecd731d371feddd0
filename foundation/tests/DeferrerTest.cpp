#include "foundation/Deferrer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "framework/EventLoop.h"
#include "framework/RuntimeException.h"
#include "testkit/TimerWaits.h"

namespace {

// A window-like handler whose methods are the deferred calls.
struct Handler {
  std::vector<std::string> calls;
  std::atomic<int> count{0};
  std::atomic<bool> onMainOnly{true};
  void Finished() { record("finished"); }
  void Result(Variant v) { record("result " + v.StringValue()); }
  void Raise() {
    record("raise");
    throw IOException("handler failed");
  }
  void record(const std::string& what) {
    if (!EventLoop::IsMainThread()) onMainOnly = false;
    calls.push_back(what);
    ++count;
  }
};

class DeferrerTest : public ::testing::Test {
 protected:
  void SetUp() override { EventLoop::EnsureApplication(); }
  void TearDown() override {
    EXPECT_TRUE(EventLoop::ProcessEventsUntil([] { return Deferrer::PendingCount() == 0; }, 120000));
  }
  // Serves the loop until a timer of ms, started now, fired: every call due
  // before it has run by then, however busy the machine.
  void Serve(int ms = 30) { EXPECT_TRUE(testkit::ServeUntilATimerOf(ms)); }
  std::shared_ptr<Handler> h = std::make_shared<Handler>();
  Deferrer::DeferredProc finished = Deferrer::DeferredProc::Bind(h, &Handler::Finished);
  Deferrer::DeferredProc2 result = Deferrer::DeferredProc2::Bind(h, &Handler::Result);
};

}  // namespace

TEST_F(DeferrerTest, AWorkerThreadsCallRunsOnceOnTheMainThread) {
  std::thread worker([&] {
    Deferrer::Enqueue(0, result, Variant("done"));
    Deferrer::Enqueue(0, finished);
  });
  worker.join();
  EXPECT_EQ(h->count, 0);
  EXPECT_TRUE(EventLoop::ProcessEventsUntil([&] { return h->count >= 2; }, 120000));
  Serve();
  EXPECT_EQ(h->calls, (std::vector<std::string>{"result done", "finished"}));
  EXPECT_TRUE(h->onMainOnly);
}

TEST_F(DeferrerTest, NeverRunsInsideEnqueueAndRunsEveryEnqueue) {
  auto first = Deferrer::Enqueue(0, finished);
  Deferrer::Enqueue(0, finished).reset();  // dropped at once: still runs
  EXPECT_EQ(h->count, 0);
  EXPECT_TRUE(first->IsPending());
  EXPECT_EQ(Deferrer::PendingCount(), 2u);
  Serve();
  EXPECT_EQ(h->count, 2);
  EXPECT_FALSE(first->IsPending());
  first->Stop();  // already stopped: ignored
}

TEST_F(DeferrerTest, CancelledCallsNeverRun) {
  // Stopped by its Deferrer, on the main thread and from a worker.
  auto stopped = Deferrer::Enqueue(5, finished);
  stopped->Stop();
  EXPECT_EQ(Deferrer::PendingCount(), 0u);
  auto fromWorker = Deferrer::Enqueue(5, finished);
  std::thread([&] { fromWorker->Stop(); }).join();

  // Dequeued by value: only equal values go; by delegate alone: all of them.
  Deferrer::Enqueue(0, result, Variant(1));
  Deferrer::Enqueue(0, result, Variant(2));
  Deferrer::Enqueue(0, result, Variant(int64_t{1}));
  Deferrer::Enqueue(0, finished);
  Deferrer::Dequeue(result, Variant(1));
  Serve();
  EXPECT_EQ(h->calls, (std::vector<std::string>{"result 2", "finished"}));

  h->calls.clear();
  Deferrer::Enqueue(0, result, Variant(3));
  Deferrer::Enqueue(0, result, Variant(4));
  Deferrer::Dequeue(result);
  Deferrer::Enqueue(0, finished);
  Deferrer::Dequeue(finished);
  Deferrer::Dequeue(Deferrer::DeferredProc::Bind(std::make_shared<Handler>(), &Handler::Finished));  // no match
  Serve();
  EXPECT_TRUE(h->calls.empty());
}

TEST_F(DeferrerTest, CancelFromAWorkerRacingTheTimer) {
  // However a worker's cancel and the timer interleave, each call runs at most once.
  for (int round = 0; round < 50; ++round) {
    Deferrer::Enqueue(0, result, Variant(round));
    std::thread canceller([&, round] { Deferrer::Dequeue(result, Variant(round)); });
    Serve(1);
    canceller.join();
  }
  Serve();
  std::set<std::string> unique(h->calls.begin(), h->calls.end());
  EXPECT_EQ(unique.size(), h->calls.size());
  EXPECT_EQ(Deferrer::PendingCount(), 0u);
}

TEST_F(DeferrerTest, HandlersThatRaiseOrEnqueueAgain) {
  Deferrer::Enqueue(0, Deferrer::DeferredProc::Bind(h, &Handler::Raise));
  Deferrer::Enqueue(0, finished);
  Serve();
  EXPECT_EQ(h->calls, (std::vector<std::string>{"raise", "finished"}));

  // A handler that enqueues itself again gets a new call on a later pass;
  // one that dequeues itself finds no entry for the call that runs.
  h->calls.clear();
  int runs = 0;
  Deferrer::DeferredProc again;
  again = [&] {
    ++runs;
    Deferrer::Dequeue(again);
    if (runs < 3) Deferrer::Enqueue(0, again);
  };
  Deferrer::Enqueue(0, again);
  EXPECT_TRUE(EventLoop::ProcessEventsUntil([&] { return runs == 3; }, 120000));
  Serve();
  EXPECT_EQ(runs, 3);
}
