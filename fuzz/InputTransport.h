// A transport for fuzz targets that serves the input as what the peer sent:
// a send is taken whole, each receive is completed at once (on the caller's
// thread) from the bytes not yet read, and a receive the input cannot fill
// ends with the short-read code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/io/Transport.h"

namespace nexalis::Fuzz {

inline constexpr int kShortRead = 32;  // the code of a read the input cannot fill

class InputTransport : public IO::Transport {
 public:
  InputTransport(const char* data, size_t size) : data_(data), size_(size) {}

  void Shutdown() override {}
  std::string GetDescription() override { return "input"; }
  int GetType() override { return 0; }
  bool IsOpen() override { return true; }
  IO::Socket::Ptr GetSocket() override { return nullptr; }
  void GetStatistics(uint64_t& received, uint64_t& sent) override {
    received = at_;
    sent = 0;
  }
  void SetDirection(Direction) override {}
  Direction GetDirection() override { return Direction::Outgoing; }

  int Send(const char*, size_t length) override { return static_cast<int>(length); }
  int Send(const char*, size_t length, int& error) override {
    error = 0;
    return static_cast<int>(length);
  }
  bool Send(const char*, size_t length, OnSent callback) override {
    callback(length, 0);
    return true;
  }

  bool Recv(size_t size, OnRecv callback) override {
    const size_t count = size < size_ - at_ ? size : size_ - at_;
    Give(count, callback);
    return true;
  }
  bool RecvExact(size_t size, OnRecv callback) override {
    if (size > size_ - at_) {
      callback(nullptr, 0, kShortRead);
      return true;
    }
    Give(size, callback);
    return true;
  }
  bool RecvUntil(char delimiter, OnRecv callback) override {
    return RecvUntilChars(std::string(1, delimiter), std::move(callback));
  }
  bool RecvUntilChars(std::string delimiter, OnRecv callback) override {
    const std::string rest(data_ + at_, size_ - at_);
    const size_t found = rest.find(delimiter);
    if (found == std::string::npos || found + delimiter.size() > IO::kMaxRecvUntilBytes) {
      callback(nullptr, 0, kShortRead);
      return true;
    }
    Give(found + delimiter.size(), callback);
    return true;
  }

 private:
  void Give(size_t count, const OnRecv& callback) {
    const char* from = data_ + at_;
    at_ += count;
    callback(from, count, 0);
  }

  const char* const data_;
  const size_t size_;
  size_t at_ = 0;
};

}  // namespace nexalis::Fuzz
