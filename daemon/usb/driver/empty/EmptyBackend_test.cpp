#include <gtest/gtest.h>
TEST(EmptyBackend, Placeholder) {}
