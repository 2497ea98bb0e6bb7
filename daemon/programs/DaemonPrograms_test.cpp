#include <gtest/gtest.h>
TEST(DaemonPrograms, Placeholder) {}
