#include <gtest/gtest.h>
TEST(GuestRuntime, Placeholder) {}
