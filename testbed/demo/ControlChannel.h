// The demo's control channel between its two computers: tab-separated text
// lines over a local socket pair. It stands in for the master server that
// tells both daemons which device to connect, on which path and with which
// key; the USB traffic itself never goes through it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nexalis::Demo {

class ControlChannel {
 public:
  // A line longer than this ends the channel (a peer gone wrong).
  static constexpr size_t kMaxLineBytes = 4096;

  // Takes ownership of a connected stream socket.
  explicit ControlChannel(int fd);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // One line of fields (a field holds no tab and no newline); false when
  // the peer is gone.
  bool Send(const std::vector<std::string>& fields);
  // The next line's fields; false when the peer closed the channel, the
  // line is too long, or nothing came within the bound.
  bool Receive(std::vector<std::string>& fields, std::chrono::milliseconds bound);

 private:
  int fd_;
  std::string pending_;
};

}  // namespace nexalis::Demo
