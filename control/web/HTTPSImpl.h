// The request object behind HTTPS: its data, the worker that runs on the
// connector's thread, and the request text and answer header readers, which
// know nothing of sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/io/Transport.h"
#include "control/web/HTTPS.h"

namespace nexalis::Net {

class HTTPSImpl : public HTTPS, public std::enable_shared_from_this<HTTPSImpl> {
 public:
  enum RequestType : int { GET = 0, POST = 1 };

  // Limit of an answer's body: the service answers a few kilobytes.
  static constexpr uint64_t kMaxBodyBytes = 16 << 20;  // bytes
  // Completion code of a receive that did not complete within its wait.
  static constexpr int kTimedOut = 60;  // ETIMEDOUT on the wire

  // What the header reader found.
  struct Header {
    bool versionOk = false;
    std::string version;  // the status line's first token
    uint32_t status = 0;
    uint64_t contentLength = 0;  // 0: none
  };

  HTTPSImpl(RequestType type, std::string host, std::string port, std::string path, Parameters parameters,
            Options options);
  ~HTTPSImpl() override;

  bool Launch(OnResponse onResponse, OnError onError) override;
  void Terminate() override {}

  // The whole request text: request line, headers, empty line and, for a
  // POST, the body followed by CR LF (not counted in Content-Length).
  std::string ComposeRequest() const;
  // name=value pairs, form-encoded, joined with "&".
  static std::string ComposeBody(const Parameters& parameters);
  // Reads the status line and the headers up to the empty line. Header names
  // are matched without regard to letter case; a later Content-Length
  // overrides an earlier one, and a value that is not a plain decimal number
  // counts as none.
  static Header ParseHeader(const std::string& text);
  // Sends the request and reads the answer over the transport; reports once
  // to the callbacks Launch stored.
  void Exchange(const IO::Transport::Ptr& transport);

 private:
  // State shared with receive completions, which may arrive after the
  // worker stopped waiting for them and must then touch nothing else.
  struct Receive;

  void Worker(int descriptor, const std::string& peer);
  // Runs one receive with a time limit; the completion's code (kTimedOut
  // when none came) and the received text.
  int Wait(const IO::Transport::Ptr& transport, bool header, size_t length, int64_t timeoutMs, std::string& text);
  void ReportError(const std::string& reason);
  void ReportResponse(uint32_t status, const std::string& body);

  const RequestType type_;
  const std::string host_;
  const std::string port_;
  const std::string path_;
  const Parameters parameters_;
  const Options options_;
  OnResponse onResponse_;
  OnError onError_;
};

}  // namespace nexalis::Net
