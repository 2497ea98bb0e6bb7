// Receives one RDP channel's bytes (or the connection's JSON texts) on the
// connection's reader thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nexalis::RDP {

class DataObserver {
 public:
  virtual void OnData(const uint8_t* data, size_t length) = 0;
  virtual void OnClose(int error) = 0;

 protected:
  ~DataObserver() = default;
};

}  // namespace nexalis::RDP
