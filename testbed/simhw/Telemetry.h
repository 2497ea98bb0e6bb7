// A chunk of readable telemetry lines (what a measuring device might send):
// different in every chunk, and compressible as such data is. Each parcel is
// compressed on its own, so chunks sent again compress no better.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace nexalis::testbed::simhw {

inline std::vector<uint8_t> Telemetry(size_t chunk, size_t bytes) {
  std::vector<uint8_t> data;
  data.reserve(bytes + 128);
  char line[128];
  for (size_t i = 0; data.size() < bytes; ++i) {
    const size_t n = chunk * 100000 + i;
    const int length = snprintf(line, sizeof line, "sample %09zu sensor %02zu temperature %3zu.%zu C pressure %4zu hPa ok\n",
                                n, n % 16, 15 + n % 20, n % 10, 990 + n % 40);
    data.insert(data.end(), line, line + length);
  }
  data.resize(bytes);
  return data;
}

}  // namespace nexalis::testbed::simhw
