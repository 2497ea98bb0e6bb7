// A client of a local socket that takes one JSON command per line and gives
// one JSON answer per line: the test master's admin socket and the
// simulated hardware's socket (testbed/simhw). Used by the demo, its
// programs and tests. Not thread-safe: one caller at a time.
#pragma once

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>

namespace nexalis::testbed {

class JsonLineClient {
 public:
  static constexpr size_t kMaxAnswerBytes = 16 << 20;  // one answer line

  // Connected to the socket at `path`; null with the reason when it cannot be.
  static std::unique_ptr<JsonLineClient> Connect(const std::string& path, std::string* error);
  ~JsonLineClient();
  JsonLineClient(const JsonLineClient&) = delete;
  JsonLineClient& operator=(const JsonLineClient&) = delete;

  // Sends the command and reads its answer within `bound`. The answer
  // object, or null with the reason (the connection is unusable after a
  // failure).
  Json::Value Ask(const Json::Value& command, std::chrono::milliseconds bound, std::string* error);

  // Ask on a connection of its own.
  static Json::Value AskOnce(const std::string& path, const Json::Value& command, std::chrono::milliseconds bound,
                             std::string* error);

 private:
  explicit JsonLineClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;  // bytes read past the last answer
};

}  // namespace nexalis::testbed
