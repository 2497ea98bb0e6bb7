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

#include "control/web/HTTPS.h"
#include "control/web/HTTPSImpl.h"
#include "fuzz/InputTransport.h"

namespace {

using nexalis::Net::HTTPS;
using nexalis::Net::HTTPSImpl;

constexpr const char* kHeaderEnd = "\r\n\r\n";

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
  request->Exchange(std::make_shared<nexalis::Fuzz::InputTransport>(text, size));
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
