// Test support: what a host stack does through the host-controller double
// (tests/support/NuvoLoopback.h) once a redirected device is up: enumerate
// it and move bytes through the bulk loopback device.
//
// The steps assert as they go; a fatal failure returns from the step early,
// so a caller that must not go on wraps the call in ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testbed/usbsim/BulkLoopback.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/TestBytes.h"

namespace nuvo::testing {

// The descriptors a host read while it enumerated a device, each filled as
// soon as it arrived.
struct Enumerated {
  std::vector<uint8_t> device;         // the device descriptor
  std::vector<uint8_t> configuration;  // the whole first configuration descriptor
};

// Reads the device descriptor (asking for `deviceLength` bytes), the
// configuration descriptor's 9-byte head and then all wTotalLength bytes of
// it (the client builds its select-configuration from them), and selects
// configuration 1; every step completes, the device read and the selection
// with status 0.
inline void enumerateDevice(HostController& host, Enumerated* read = nullptr, uint8_t deviceLength = 18) {
  const uint8_t getDevice[8] = {0x80, 6, 0, 1, 0, 0, deviceLength, 0};
  Completed device = host.control(getDevice);
  ASSERT_TRUE(device.arrived);
  EXPECT_EQ(device->status, 0);
  if (read != nullptr) read->device = nexalis::Testing::BytesOf(device->data);
  const uint8_t getHead[8] = {0x80, 6, 0, 2, 0, 0, 9, 0};
  Completed head = host.control(getHead);
  ASSERT_TRUE(head.arrived);
  ASSERT_EQ(head->data.size(), 9u);
  const uint16_t total = le::load16(head->data.data() + 2);
  const uint8_t getAll[8] = {0x80, 6, 0, 2, 0, 0, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)};
  Completed configuration = host.control(getAll);
  ASSERT_TRUE(configuration.arrived);
  ASSERT_EQ(configuration->data.size(), total);
  if (read != nullptr) read->configuration = nexalis::Testing::BytesOf(configuration->data);
  const uint8_t setConfiguration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
  Completed selected = host.control(setConfiguration);
  ASSERT_TRUE(selected.arrived);
  EXPECT_EQ(selected->status, 0);
}

// Sends `data` OUT to the bulk loopback device and reads as many bytes back
// IN: both complete with status 0 and the same bytes come back.
inline void loopbackRoundTrip(HostController& host, const std::vector<uint8_t>& data) {
  Completed out = host.bulkOut(usbsim::BulkLoopback::kBulkOut, data);
  ASSERT_TRUE(out.arrived) << "OUT of " << data.size();
  ASSERT_EQ(out->status, 0);
  Completed in = host.bulkIn(usbsim::BulkLoopback::kBulkIn, static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(in.arrived) << "IN of " << data.size();
  ASSERT_EQ(in->status, 0);
  ASSERT_EQ(nexalis::Testing::BytesOf(in->data), data) << "round trip of " << data.size() << " bytes";
}

}  // namespace nuvo::testing
