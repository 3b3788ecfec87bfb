/*
 * Expects the global cgrid2 to start with ni at 50.
 */
#include <gtest/gtest.h>
#include "records.h"
TEST(Records, Defaults) { EXPECT_EQ(cgrid2.ni, 50); }
