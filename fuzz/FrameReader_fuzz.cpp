// Fuzz target for the message channel's frame reading: the input is the byte
// stream a peer sends. Each input runs twice, without threads or sockets:
//   1. through the frame readers alone (length field, body decoder, message
//      check), as the channel runs them; every message the channel would
//      handle is framed again and must read back as an object;
//   2. through a real channel with two requests in flight (one with an
//      acknowledgement handler) over an in-memory transport that serves the
//      bytes on the calling thread; the end of the bytes must end in exactly
//      one failure report, never a crash or a hang.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/cbor/Converter.h"
#include "common/core/Errno.h"
#include "common/core/Logging.h"
#include "common/json/Connection.h"
#include "common/json/FrameReader.h"

namespace {

using namespace nexalis;

// Serves the input to the channel's receives on the thread that calls Run;
// sends succeed at once.
class InputTransport : public IO::Transport {
 public:
  InputTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Serves queued receives until the channel stops asking.
  void Run() {
    while (pending_) {
      auto [wanted, callback] = std::move(*pending_);
      pending_.reset();
      const size_t count = std::min(wanted, size_ - position_);
      buffer_.assign(data_ + position_, data_ + position_ + count);
      buffer_.push_back(0);  // a valid pointer even for no bytes
      position_ += count;
      callback(reinterpret_cast<const char*>(buffer_.data()), count, count < wanted ? Compat::kECONNRESET : 0);
    }
  }

  void Shutdown() override {
    dead_ = true;
    if (pending_) {
      OnRecv callback = std::move(pending_->second);
      pending_.reset();
      callback("", 0, Compat::kENOTSOCK);
    }
  }
  std::string GetDescription() override { return "input"; }
  int GetType() override { return 0; }
  bool IsOpen() override { return !dead_; }
  IO::Socket::Ptr GetSocket() override { return nullptr; }
  void GetStatistics(uint64_t& received, uint64_t& sent) override { received = sent = 0; }
  void SetDirection(Direction direction) override { direction_ = direction; }
  Direction GetDirection() override { return direction_; }
  int Send(const char*, size_t length) override { return dead_ ? -1 : static_cast<int>(length); }
  int Send(const char*, size_t length, int& error) override {
    error = 0;
    return dead_ ? -1 : static_cast<int>(length);
  }
  bool Send(const char*, size_t length, OnSent callback) override {
    if (dead_) return false;
    callback(length, 0);
    return true;
  }
  bool Recv(size_t, OnRecv) override { return false; }
  bool RecvExact(size_t size, OnRecv callback) override {
    if (dead_ || pending_) return false;
    pending_.emplace(size, std::move(callback));
    return true;
  }
  bool RecvUntil(char, OnRecv) override { return false; }
  bool RecvUntilChars(std::string, OnRecv) override { return false; }

 private:
  const uint8_t* const data_;
  const size_t size_;
  size_t position_ = 0;
  std::vector<uint8_t> buffer_;
  std::optional<std::pair<size_t, OnRecv>> pending_;
  bool dead_ = false;
  Direction direction_ = Direction::Unknown;
};

void ReadFrames(const uint8_t* data, size_t size) {
  size_t position = 0;
  while (size - position >= JSON::kFrameLengthBytes) {
    const JSON::FrameHeader header = JSON::ReadFrameHeader(data + position);
    position += JSON::kFrameLengthBytes;
    if (header.kind == JSON::FrameHeader::Kind::kOversized) return;
    if (header.kind == JSON::FrameHeader::Kind::kPing) continue;
    if (size - position < header.length) return;  // a short body fails the channel
    const Json::Value message = JSON::DecodeFrameBody(data + position, header.length);
    position += header.length;
    std::string reason;
    if (!JSON::IsChannelMessage(message, reason)) continue;
    // Framed again as this system writes it, the message reads back as an
    // object (member names end at a zero byte, and a CBOR body may pass the
    // decoding limits where the text did not, so not always the same one).
    std::vector<unsigned char> frame;
    if (!JSON::EncodeFrame(message, frame)) continue;  // over the limit once framed as CBOR
    const JSON::FrameHeader again = JSON::ReadFrameHeader(frame.data());
    if (again.kind != JSON::FrameHeader::Kind::kBody || again.length != frame.size() - JSON::kFrameLengthBytes) {
      std::abort();
    }
    const Json::Value decoded = JSON::DecodeFrameBody(frame.data() + JSON::kFrameLengthBytes, again.length);
    if (!decoded.isObject() && !decoded.isNull()) std::abort();
  }
}

void RunChannel(const uint8_t* data, size_t size) {
  auto transport = std::make_shared<InputTransport>(data, size);
  auto channel = JSON::Connection::Create(transport, "Master", "a");
  JSON::Connection* raw = channel.get();
  int failures = 0;
  // No owner loop: handlers run on the reading thread, as for a channel
  // whose owner gave none.
  channel->Launch(
      [raw](const std::string& cmd, const std::string& tag, const Json::Value&) {
        if (cmd == "echo") raw->Response(cmd, tag, "OK", JSON::Object(Json::objectValue));
      },
      [&failures](const std::error_code&) { ++failures; }, nullptr);
  Json::Value request(Json::objectValue);
  request["cmd"] = "first";
  channel->Request(request, [](const Json::Value&) {}, [](const Json::Value&) {},
                   [](const std::string&, const Json::Value&) {});
  request["cmd"] = "second";
  channel->Request(request, [](const Json::Value&) {}, [](const std::string&, const Json::Value&) {});
  transport->Run();
  if (failures != 1) {
    std::fprintf(stderr, "the channel reported %d failures for the end of the stream\n", failures);
    std::abort();
  }
  channel->Terminate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The channel's log lines cost more than the parsing they report.
  static const bool quiet = [] {
    Core::Logging::SetLevel(0, 0);
    return true;
  }();
  (void)quiet;
  ReadFrames(data, size);
  RunChannel(data, size);
  return 0;
}
