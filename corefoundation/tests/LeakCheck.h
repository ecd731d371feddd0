#pragma once
// Every test starts and ends with the same number of live Core Foundation
// objects: a wrapper that forgets a release, or releases twice, shows here
// (or in the sanitizers).

#include <gtest/gtest.h>

#include "platform/cf/CoreFoundationLayer.h"

class LeakCheck : public ::testing::Test {
 protected:
  void SetUp() override { mLiveAtStart = OxCFLiveObjectCount(); }
  void TearDown() override { EXPECT_EQ(OxCFLiveObjectCount(), mLiveAtStart) << "Core Foundation objects leaked"; }

 private:
  long mLiveAtStart = 0;
};
