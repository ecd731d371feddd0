/*
 * Tests Delegate equality and calls. Method delegates are equal when they have the same target and
 * method, whether bound strongly, weakly or through a raw pointer. Free functions compare by
 * address, and lambdas are equal only to copies of themselves. A strong delegate keeps its target
 * alive, and a weak one does nothing once the target is gone.
 */
#include "framework/Delegate.h"

#include <gtest/gtest.h>

#include "framework/Variant.h"

namespace {

struct Handler {
  int calls = 0;
  Variant last;
  void Done() { ++calls; }
  void Other() {}
  void Take(Variant v) { last = v; }
};

int gFree = 0;
void FreeFunction() { ++gFree; }
void OtherFree() {}

}  // namespace

TEST(Delegate, EqualityIsSameMethodOfSameTarget) {
  auto a = std::make_shared<Handler>();
  auto b = std::make_shared<Handler>();
  using Proc = Delegate<void()>;
  EXPECT_EQ(Proc::Bind(a, &Handler::Done), Proc::Bind(a, &Handler::Done));
  EXPECT_EQ(Proc::BindWeak(a, &Handler::Done), Proc::Bind(a, &Handler::Done));
  EXPECT_EQ(Proc::Bind(a.get(), &Handler::Done), Proc::Bind(a, &Handler::Done));
  EXPECT_NE(Proc::Bind(a, &Handler::Done), Proc::Bind(b, &Handler::Done));
  EXPECT_NE(Proc::Bind(a, &Handler::Done), Proc::Bind(a, &Handler::Other));
  EXPECT_EQ(Proc::Bind(&FreeFunction), Proc::Bind(&FreeFunction));
  EXPECT_NE(Proc::Bind(&FreeFunction), Proc::Bind(&OtherFree));

  Proc lambda = [] {};
  Proc copy = lambda;
  Proc sameCode = [] {};
  EXPECT_EQ(lambda, copy);
  // Two lambdas with the same body are still distinct objects, so their delegates differ.
  EXPECT_NE(lambda, sameCode);
  EXPECT_EQ(Proc(), Proc());
  EXPECT_NE(Proc(), lambda);
}

TEST(Delegate, CallsAndWeakTargets) {
  auto h = std::make_shared<Handler>();
  Delegate<void(Variant)>::Bind(h, &Handler::Take)(Variant("x"));
  EXPECT_EQ(h->last.StringValue(), "x");

  auto weak = Delegate<void()>::BindWeak(h, &Handler::Done);
  auto strong = Delegate<void()>::Bind(h, &Handler::Done);
  weak();
  EXPECT_EQ(h->calls, 1);
  std::weak_ptr<Handler> watch = h;
  h.reset();
  // The weak delegate does not keep the target alive; only the strong one does.
  EXPECT_FALSE(watch.expired());  // the strong delegate keeps it
  strong = {};
  EXPECT_TRUE(watch.expired());
  weak();  // the target is gone: nothing happens
  // gFree is global, so the test checks the increase rather than its value.
  const int freeCalls = gFree;
  Delegate<void()>::Bind(&FreeFunction)();
  EXPECT_EQ(gFree, freeCalls + 1);
}
