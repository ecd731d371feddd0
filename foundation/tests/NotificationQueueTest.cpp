/*
 * Tests NotificationQueue delivery. Each AddListener returns a handle that owns one registration,
 * and NotifyAll calls Notify(id, value) on each live registration in the order they were added.
 * Releasing or dropping the handle ends the registration. The queue does not keep receivers alive.
 * A Listener logs "name id:value" into a shared vector, and its hook lets a test change
 * registrations or throw mid-delivery.
 */
#include "foundation/NotificationQueue.h"

#include <gtest/gtest.h>

#include <functional>

#include "framework/RuntimeException.h"

namespace {

// Records what it hears in a shared log; an optional hook runs inside Notify.
struct Listener : NotificationReceiver {
  // log is held by reference, so the vector must outlive the listener.
  Listener(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
  void Notify(int32_t id, const Variant& value) override {
    log.push_back(name + std::to_string(id) + ":" + value.StringValue());
    if (hook) hook();
  }
  std::string name;
  std::vector<std::string>& log;
  std::function<void()> hook;
};

}  // namespace

TEST(NotificationQueue, DeliversInOrderWithIds) {
  std::vector<std::string> log;
  NotificationQueue queue;
  EXPECT_TRUE(queue.Empty());
  queue.NotifyAll(Variant("nobody"));
  EXPECT_TRUE(log.empty());

  auto a = std::make_shared<Listener>("a", log);
  auto b = std::make_shared<Listener>("b", log);
  auto c = std::make_shared<Listener>("c", log);
  auto ha = queue.AddListener(a, 1, "a");
  auto hb = queue.AddListener(b, 2, "b");
  auto hc = queue.AddListener(c, 3, "c");
  // The same receiver registered twice is served twice, each time with that registration's own id.
  auto hb2 = queue.AddListener(b, 4, "b again");
  EXPECT_FALSE(queue.Empty());
  queue.NotifyAll(Variant(7));
  EXPECT_EQ(log, (std::vector<std::string>{"a1:7", "b2:7", "c3:7", "b4:7"}));
}

TEST(NotificationQueue, HandlesEndRegistrationsOnce) {
  std::vector<std::string> log;
  NotificationQueue queue;
  auto a = std::make_shared<Listener>("a", log);
  auto b = std::make_shared<Listener>("b", log);
  auto ha = queue.AddListener(a, 1, "a");
  auto hb = queue.AddListener(b, 2, "b");

  // ReleaseNow is idempotent, and dropping an already released handle has no further effect.
  hb->ReleaseNow();
  hb->ReleaseNow();  // nothing the second time
  hb.reset();
  queue.NotifyAll(Variant(1));
  EXPECT_EQ(log, (std::vector<std::string>{"a1:1"}));

  ha.reset();  // dropping the last handle removes the registration
  EXPECT_TRUE(queue.Empty());
}

TEST(NotificationQueue, DeadReceiversAndGoneQueues) {
  std::vector<std::string> log;
  auto queue = std::make_unique<NotificationQueue>();
  auto a = std::make_shared<Listener>("a", log);
  auto b = std::make_shared<Listener>("b", log);
  auto ha = queue->AddListener(a, 1, "a");
  auto hb = queue->AddListener(b, 2, "b");
  // The queue keeps no strong reference, so the dead receiver is skipped while its registration
  // remains.
  a.reset();  // the receiver is gone, its handle still held
  queue->NotifyAll(Variant(0));
  EXPECT_EQ(log, (std::vector<std::string>{"b2:0"}));

  // A null receiver matches nothing, so b's registration keeps the queue non-empty.
  queue->RemoveListener(nullptr);
  EXPECT_FALSE(queue->Empty());
  queue.reset();
  // Handles may outlive their queue.
  hb->ReleaseNow();  // the queue no longer exists: nothing happens, nothing raised
  ha.reset();
}

TEST(NotificationQueue, ChangesDuringADelivery) {
  std::vector<std::string> log;
  NotificationQueue queue;
  auto a = std::make_shared<Listener>("a", log);
  auto b = std::make_shared<Listener>("b", log);
  auto c = std::make_shared<Listener>("c", log);
  auto late = std::make_shared<Listener>("late", log);
  std::shared_ptr<NotificationHandle> ha, hb, hc, hLate;
  ha = queue.AddListener(a, 1, "a");
  hb = queue.AddListener(b, 2, "b");
  hc = queue.AddListener(c, 3, "c");

  // a releases its own handle and registers a newcomer; b is still served.
  a->hook = [&] {
    // a's own registration ends mid-pass, while b and c are still served. The newcomer added
    // during this pass is not served until the next one.
    ha.reset();
    hLate = queue.AddListener(late, 9, "late");
  };
  queue.NotifyAll(Variant("x"));
  EXPECT_EQ(log, (std::vector<std::string>{"a1:x", "b2:x", "c3:x"}));

  // b removes c's registration before c's turn: c is not served.
  log.clear();
  // With a gone, b is first; dropping c's handle during b's turn skips c in the same pass.
  b->hook = [&] { hc.reset(); };
  queue.NotifyAll(Variant("y"));
  EXPECT_EQ(log, (std::vector<std::string>{"b2:y", "late9:y"}));
}

TEST(NotificationQueue, AnErrorEndsTheDelivery) {
  std::vector<std::string> log;
  NotificationQueue queue;
  auto a = std::make_shared<Listener>("a", log);
  auto b = std::make_shared<Listener>("b", log);
  // The exception leaves NotifyAll and b is never reached.
  a->hook = [] { throw IOException("broken"); };
  auto ha = queue.AddListener(a, 1, "a");
  auto hb = queue.AddListener(b, 2, "b");
  EXPECT_THROW(queue.NotifyAll(Variant(1)), IOException);
  EXPECT_EQ(log, (std::vector<std::string>{"a1:1"}));
}

TEST(NotificationQueue, TheRegistrationRemembersItsReceiver) {
  std::vector<std::string> log;
  NotificationQueue queue;
  auto a = std::make_shared<Listener>("a", log);
  // Built with an empty subscriptions pointer; Release clears the receiver.
  auto registration = std::make_shared<NotificationObj>(std::weak_ptr<NotificationQueue::Subscriptions>(), a, 5, "a");
  EXPECT_EQ(registration->Receiver(), a);
  EXPECT_EQ(registration->recID, 5);
  EXPECT_EQ(registration->rcvrName, "a");
  registration->Release();
  EXPECT_EQ(registration->Receiver(), nullptr);
}
