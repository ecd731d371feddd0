#include "foundation/Globals.h"

#include <gtest/gtest.h>

TEST(Globals, Hex64KeepsSixteenDigits) {
  EXPECT_EQ(Globals::Hex64(0x100000000ull, 16), "$0000000100000000");
}
