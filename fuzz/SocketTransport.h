// Fuzz support for the targets that run a USB link transport on an in-memory
// socket: the byte stream around the socket (the transport uses only its
// socket; every other call fails or does nothing) and a transport delegate
// that ignores every event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/io/Socket.h"
#include "common/io/Transport.h"
#include "daemon/usb/link/Transport.h"

namespace nexalis::Fuzz {

class SocketTransport : public IO::Transport {
 public:
  explicit SocketTransport(IO::Socket::Ptr socket) : socket_(std::move(socket)) {}

  void Shutdown() override { socket_->Close(); }
  std::string GetDescription() override { return "memory"; }
  int GetType() override { return socket_->GetType(); }
  bool IsOpen() override { return socket_->IsOpen(); }
  IO::Socket::Ptr GetSocket() override { return socket_; }
  void GetStatistics(uint64_t& received, uint64_t& sent) override { received = sent = 0; }
  void SetDirection(Direction) override {}
  Direction GetDirection() override { return Direction::Unknown; }
  int Send(const char*, size_t) override { return -1; }
  int Send(const char*, size_t, int& error) override {
    error = 32;
    return -1;
  }
  bool Send(const char*, size_t, OnSent) override { return false; }
  bool Recv(size_t, OnRecv) override { return false; }
  bool RecvExact(size_t, OnRecv) override { return false; }
  bool RecvUntil(char, OnRecv) override { return false; }
  bool RecvUntilChars(std::string, OnRecv) override { return false; }

 private:
  IO::Socket::Ptr socket_;
};

class QuietDelegate : public USB::Transport::Delegate {
 public:
  void UTLaunched(uint32_t, bool, int) override {}
  void UTUpdated(uint32_t, const Json::Value&) override {}
  void UTClosed(uint32_t, int) override {}
  void UTTerminated(uint32_t, bool, int) override {}
  bool UTReconnect(uint32_t) override { return false; }
  void UTDisconnect(uint32_t) override {}
};

}  // namespace nexalis::Fuzz
