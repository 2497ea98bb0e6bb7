// Receives one RDP channel's bytes (or the connection's JSON texts) on the
// connection's reader thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nexalis::RDP {

class DataObserver {
 public:
  virtual void OnData(const uint8_t* data, size_t length) = 0;
  // A channel's bytes: the received frame's payload from `offset` on. The
  // observer may take the payload's buffer (the reader reads the next frame
  // into a new one); by default the bytes go to OnData.
  virtual void OnPayload(std::vector<uint8_t>& payload, size_t offset) {
    OnData(payload.data() + offset, payload.size() - offset);
  }
  virtual void OnClose(int error) = 0;

 protected:
  ~DataObserver() = default;
};

}  // namespace nexalis::RDP
