/*
 * Checks how EventLoop ends the process: a Quit posted into a running loop sets the exit code even
 * when the close handling later exits with zero, Run returns the requested code, and with no loop
 * running, Quit and ExitProcess end the process at once. A last test checks where an exception's
 * stack starts.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include "framework/EventLoop.h"
#include "framework/RuntimeException.h"

// Each case runs in a child process: quitting ends it.
class Quit : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each child instead of only forking.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Quit, TheRequestedCodeWinsOverTheCloseHandlersZero) {
  EXPECT_EXIT(
      {
        EventLoop::EnsureApplication();
        EventLoop::PostToMain([] { EventLoop::Quit(2); });
        EventLoop::Run();
        EventLoop::ExitProcess(0);  // the application's own close handling
      },
      ::testing::ExitedWithCode(2), "");
}

TEST_F(Quit, RunAnswersTheCode) {
  EXPECT_EXIT(
      {
        EventLoop::EnsureApplication();
        EventLoop::PostToMain([] { EventLoop::Quit(3); });
        std::_Exit(EventLoop::Run() == 3 ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(Quit, WithoutARunningLoopTheProcessEndsAtOnce) {
  EXPECT_EXIT(EventLoop::Quit(2), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(EventLoop::ExitProcess(0), ::testing::ExitedWithCode(0), "");
}

// Exported, so the frame has its name.
[[gnu::noinline]] void RaiseItForStackTest() { throw OutOfBoundsException("x"); }

TEST(CallStack, AnExceptionsStackStartsWhereItIsRaised) {
  try {
    RaiseItForStackTest();
    FAIL();
  } catch (const OutOfBoundsException& e) {
    ASSERT_FALSE(e.Stack.empty());
    EXPECT_NE(e.Stack[0].find("RaiseItForStackTest"), std::string::npos) << e.Stack[0];
  }
}
