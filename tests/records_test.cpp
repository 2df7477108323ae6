#include "engine/Engine.h"

#include <gtest/gtest.h>

TEST(Records, Placeholder) { EXPECT_EQ(sizeof(brenit::Params), 140u); }
