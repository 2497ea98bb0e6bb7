// The HTTPS client of the account web service: one form-encoded request over
// TLS per object, signed with the library's salted MD5 signature, and one
// answer. A request is made by POST, launched once, and reports exactly once,
// on the connector's worker thread: OnResponse with the status code and the
// body, or OnError with a reason text ("Failed to connect to: <peer>",
// "Failed to create SSL Transport", "@timeout", "error", "Empty response",
// "Bad HTTP version: <token>", "Returned response doesn't have
// Content-Length", "No data after header"). Nothing is retried here.
//
// Users: the controller's account operations and the login state machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/TCPConnector.h"
#include "common/ssl/SSLSocket.h"

namespace nexalis::Net {

class HTTPS {
 public:
  using Ptr = std::shared_ptr<HTTPS>;
  // Ordered (name, value) pairs: the order of the body and of the signature.
  // A name may repeat ("supported" once per feature).
  using Parameters = std::vector<std::pair<std::string, std::string>>;
  using OnResponse = std::function<void(uint32_t status, const std::string& body)>;
  using OnError = std::function<void(const std::string& reason)>;

  static constexpr int64_t kHeaderTimeout = 60000;  // ms, the answer's header after the request was sent
  static constexpr int64_t kBodyTimeout = 10000;    // ms, the body after the header

  // What tests change; the defaults are the product's.
  struct Options {
    int64_t headerTimeoutMs = kHeaderTimeout;
    int64_t bodyTimeoutMs = kBodyTimeout;
    int handshakeTimeoutMs = kHandshakeTimeout;  // ms, the TLS handshake
    // Makes the connector; empty: TCPConnector::Create(ProxyIfEnabled),
    // through the proxy of the settings when one is enabled.
    std::function<TCPConnector::Ptr()> makeConnector;
  };

  // A POST request holding copies of its arguments; nothing is sent yet.
  static Ptr POST(const std::string& host, const std::string& port, const std::string& path,
                  const Parameters& parameters);
  static Ptr POST(const std::string& host, const std::string& port, const std::string& path,
                  const Parameters& parameters, const Options& options);

  // Appends ("token", 32 lower-case hex digits of MD5(every value in order,
  // then the salt)); appends nothing when the digest cannot be computed.
  static void AddSignature(Parameters& parameters);
  // Seconds since 1970 in decimal.
  static std::string GetTimestamp();

  virtual ~HTTPS() = default;
  // Stores the callbacks and starts the request. False only when no TCP
  // connector can be made (then neither callback is ever called); else true,
  // and exactly one non-empty callback is called once on the worker thread.
  virtual bool Launch(OnResponse onResponse, OnError onError) = 0;
  // Does nothing: a launched request ends by itself within its time limits.
  virtual void Terminate() = 0;
};

// Form encoding, byte by byte: A-Z a-z 0-9 _ . - copied, a space as "+",
// every other byte as "%" and two upper-case hex digits.
std::string URLEncode(const std::string& text);

}  // namespace nexalis::Net
