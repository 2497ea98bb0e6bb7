// Bytes as a mass-storage read might carry: FAT-like directory records,
// English-like text, a table of little-endian counters and zero padding,
// the same for every seed-2024 run, so compression figures compare across
// benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace bench {

inline std::vector<uint8_t> StorageRecords(size_t bytes) {
  std::vector<uint8_t> out;
  std::mt19937 random(2024);
  const char* words[] = {"device", "transfer", "endpoint", "report", "status", "config", "the", "a", "of",
                         "interface", "data", "packet", "bulk", "read", "write", "sector", "file", "and"};
  while (out.size() < bytes) {
    switch (random() % 4) {
      case 0:  // directory record: 8.3 name, attributes, times, cluster, size
        for (int r = 0; r < 16; ++r) {
          char name[12];
          std::snprintf(name, sizeof(name), "FILE%04uTXT", static_cast<unsigned>(random() % 10000));
          out.insert(out.end(), name, name + 11);
          const uint8_t rest[21] = {0x20, 0, 0, 0x4A, 0x5B, 0x93, 0x57, 0x93, 0x57, 0, 0, 0x4A,
                                    0x5B, 0x93, 0x57, static_cast<uint8_t>(random()), 0,
                                    static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), 0, 0};
          out.insert(out.end(), rest, rest + 21);
        }
        break;
      case 1:  // text
        for (int w = 0; w < 200; ++w) {
          const char* word = words[random() % (sizeof(words) / sizeof(words[0]))];
          out.insert(out.end(), word, word + std::strlen(word));
          out.push_back(w % 12 == 11 ? '\n' : ' ');
        }
        break;
      case 2: {  // counters
        uint32_t value = static_cast<uint32_t>(random() % 100000);
        for (int i = 0; i < 256; ++i) {
          value += static_cast<uint32_t>(random() % 64);
          for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
        }
        break;
      }
      default:  // padding
        out.insert(out.end(), 512 + random() % 1024, 0);
    }
  }
  out.resize(bytes);
  return out;
}

}  // namespace bench
