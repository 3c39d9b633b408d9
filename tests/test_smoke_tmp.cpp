/*
 * Checks that a Tandrel can be built and counts one tick.
 */
#include <gtest/gtest.h>
#include "Tandrel.h"
TEST(Smoke, Builds) { tandrel::Tandrel t(1536, 12); t.tick(0); EXPECT_EQ(t.m_tick_count, 1); }
