// Answers of the account web service as the library's web client reads them:
// the input is everything the service sends after the request (status line,
// headers, empty line, body), served by a transport that hands out the
// input's own bytes. The client reports exactly once; a header that reads is
// written back in canonical form ("<version> <status>", one Content-Length)
// and reads to the same values; a reported body has exactly the declared
// length and is the bytes after the header; a header with a good version, a
// length within the limit and that many bytes behind it is never refused.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/io/Transport.h"
#include "control/web/HTTPS.h"
#include "control/web/HTTPSImpl.h"

namespace {

using nexalis::IO::Transport;
using nexalis::Net::HTTPS;
using nexalis::Net::HTTPSImpl;

constexpr int kShortRead = 32;  // the code of a read the input cannot fill
constexpr const char* kHeaderEnd = "\r\n\r\n";

// Serves the input: the request is taken whole, each receive is completed at
// once from the bytes not yet read.
class InputTransport : public Transport {
 public:
  InputTransport(const char* data, size_t size) : data_(data), size_(size) {}

  void Shutdown() override {}
  std::string GetDescription() override { return "input"; }
  int GetType() override { return 0; }
  bool IsOpen() override { return true; }
  nexalis::IO::Socket::Ptr GetSocket() override { return nullptr; }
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
    if (found == std::string::npos || found + delimiter.size() > nexalis::IO::kMaxRecvUntilBytes) {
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

bool Same(const HTTPSImpl::Header& a, const HTTPSImpl::Header& b) {
  return a.versionOk == b.versionOk && a.version == b.version && a.status == b.status &&
         a.contentLength == b.contentLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string input(text, size);

  // The header reader on the whole input, and on its canonical form.
  const HTTPSImpl::Header whole = HTTPSImpl::ParseHeader(input);
  if (whole.versionOk) {
    std::string canonical = whole.version + " " + std::to_string(whole.status) + "\r\n";
    if (whole.contentLength != 0) canonical += "Content-Length: " + std::to_string(whole.contentLength) + "\r\n";
    canonical += "\r\n";
    if (!Same(HTTPSImpl::ParseHeader(canonical), whole)) std::abort();
  }

  // The whole exchange: no connector, so Launch only keeps the callbacks.
  HTTPS::Options options;
  options.headerTimeoutMs = 0;
  options.bodyTimeoutMs = 0;
  options.makeConnector = [] { return nullptr; };
  auto request = std::make_shared<HTTPSImpl>(HTTPSImpl::POST, "127.0.0.1", "1", "/version/info",
                                             HTTPS::Parameters{{"ver", "1"}}, options);
  int reports = 0;
  bool answered = false;
  uint32_t status = 0;
  std::string body;
  if (request->Launch(
          [&](uint32_t code, const std::string& text) {
            ++reports;
            answered = true;
            status = code;
            body = text;
          },
          [&](const std::string&) { ++reports; })) {
    std::abort();
  }
  request->Exchange(std::make_shared<InputTransport>(text, size));
  if (reports != 1) std::abort();

  const size_t end = input.find(kHeaderEnd);
  const bool headerRead = end != std::string::npos && end + 4 <= nexalis::IO::kMaxRecvUntilBytes;
  const size_t bodyAt = headerRead ? end + 4 : size;
  const HTTPSImpl::Header header = HTTPSImpl::ParseHeader(input.substr(0, bodyAt));
  const bool fits = headerRead && header.versionOk && header.contentLength != 0 &&
                    header.contentLength <= HTTPSImpl::kMaxBodyBytes && header.contentLength <= size - bodyAt;
  if (answered != fits) std::abort();
  if (!answered) return 0;
  if (status != header.status) std::abort();
  if (body.size() != header.contentLength) std::abort();
  if (body.compare(0, body.size(), text + bodyAt, body.size()) != 0) std::abort();
  return 0;
}
