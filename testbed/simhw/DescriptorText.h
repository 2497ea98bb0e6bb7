// Readable lines for the descriptors a host read from a device: the device
// descriptor and the whole configuration (interfaces, HID descriptors,
// endpoints). Bounds-checked: a short or malformed descriptor ends the
// listing with a line that says so.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nexalis::testbed::simhw {

std::vector<std::string> DescribeDescriptors(std::span<const uint8_t> device, std::span<const uint8_t> configuration);

}  // namespace nexalis::testbed::simhw
