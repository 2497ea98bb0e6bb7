// Test support for code that runs in the user-space kernel: a fixture that
// starts and ends every test with a clean kernel (no module loaded, no
// service but the root and IOResources, no notifier, the real clock) and
// checks that no kernel thread outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "platform/kernel/Kernel.h"

namespace nexalis::Testing {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { nxkernel::Kernel::Control::Reset(); }
  void TearDown() override {
    nxkernel::Kernel::Control::Reset();
    EXPECT_TRUE(nxkernel::Kernel::Control::Quiesce()) << "a kernel thread outlived the test";
    EXPECT_EQ(nxkernel::Kernel::Control::LiveThreads(), 0u) << "a work loop outlived the test";
  }
};

// A matching dictionary or personality built in one expression.
inline nxkernel::OSPtr<nxkernel::OSDictionary> Dictionary(
    std::initializer_list<std::pair<const char*, nxkernel::OSObject*>> entries) {
  auto dictionary = nxkernel::OSPtr<nxkernel::OSDictionary>::adopt(nxkernel::OSDictionary::withCapacity(4));
  for (const auto& [key, value] : entries) {
    dictionary->setObject(key, value);
    value->release();  // entries are creating references
  }
  return dictionary;
}
inline nxkernel::OSString* Text(const char* text) { return nxkernel::OSString::withCString(text); }
inline nxkernel::OSNumber* Number(uint64_t value, unsigned bits = 32) {
  return nxkernel::OSNumber::withNumber(value, bits);
}

}  // namespace nexalis::Testing
