// Test helper: a fixture whose suite shares one certificate authority made
// at run time. The TLS library is set up for the suite and cleaned up after
// it; before each test the authority is trusted again and the captured log
// lines are cleared. Fixtures that add to SetUp call TestCASuite::SetUp first.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/ssl/SSL.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestPKI.h"

namespace nexalis::Testing {

class TestCASuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SSL::Initialize();
    ca_ = new TestCA();
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
    SSL::Cleanup();
  }
  void SetUp() override {
    SSL::SetRootCA(ca_->pem);
    LogCapture::Get().Clear();
  }
  // A context presenting a certificate for node `serial` (its number as the
  // common name), issued by the suite's authority or by `ca`.
  static SSL::Context NodeContext(int64_t serial) { return NodeContext(*ca_, serial); }
  static SSL::Context NodeContext(const TestCA& ca, int64_t serial) {
    CertSpec spec;
    spec.serial = serial;
    spec.commonName = std::to_string(serial);
    return SSL::CreateContext(ca.Identity(spec), "", true);
  }

  static inline TestCA* ca_ = nullptr;
};

}  // namespace nexalis::Testing
