// The demo's walk-through, run by computer B: it orders computer A over the
// control channel, uses A's devices through its own host stack and prints
// what happens at each step. Every step checks its outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace nexalis::Demo {

// The compression setting a user picks ("bestspeed", "bestsize", "no"), as
// the control library names it, and the parcels' algorithm it goes out as
// ("lz4", "zlib", "no"; the transport's code 2, 1, 0). -1 for any other word.
int CompressionCode(const std::string& setting);

struct WalkthroughOptions {
  size_t bulkMiB = 32;  // payload of the bulk transfer, each way
  // The connections' compression setting; the control library's default.
  std::string compression = "bestspeed";
  // Bound of every single wait (a step that takes longer fails).
  std::chrono::milliseconds bound{20000};
  // How long the network stays down when the link is cut.
  int outageMs = 500;
};

// 0 when every step succeeded; otherwise 1 after a "FAILED: " line.
int RunWalkthrough(int controlFd, const WalkthroughOptions& options);

}  // namespace nexalis::Demo
