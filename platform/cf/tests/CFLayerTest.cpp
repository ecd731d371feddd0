#include <gtest/gtest.h>

#include "platform/cf/CoreFoundationLayer.h"

TEST(CFLayer, Placeholder) { EXPECT_EQ(OxCFLiveObjectCount(), 0); }
