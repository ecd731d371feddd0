/*
 * Checks only that the public header compiles and the test binary links.
 */
#include <gtest/gtest.h>
#include "corvane/corvane.h"
TEST(Corvane, Builds) { SUCCEED(); }
