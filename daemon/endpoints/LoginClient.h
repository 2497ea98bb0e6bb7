// The control endpoint's service to an unidentified control client: the
// requests it may make before a valid "set_certificate" (the daemon
// settings, and the certificate itself, stored as the console user's
// identity with the key of the cached certificate request).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <json/value.h>

#include "common/json/Connection.h"
#include "common/settings/User.h"

namespace nexalis::Control::Host {

// An unidentified control client, from "request_login" to its hand-over.
class LoginClient {
 public:
  LoginClient(std::string console, std::string peer, JSON::Connection::Ptr connection)
      : console_(std::move(console)), peer_(std::move(peer)), connection_(std::move(connection)) {}

  const JSON::Connection::Ptr& Connection() const { return connection_; }

  void OnRequest(const std::string& cmd, const Json::Value& message);
  void OnFailure(const std::error_code& code);

  // Waits until identified, failed or woken by Cleanup, at most limitMs;
  // false when the time ran out.
  bool Wait(int64_t limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return done_; });
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  // The record stored by an accepted "set_certificate"; null before.
  Settings::User::Ptr Identified() {
    std::lock_guard<std::mutex> lock(mutex_);
    return identified_;
  }
  // Another client of the same console user stored an identity: this one
  // is handed over with it instead of waiting for a certificate that could
  // no longer be stored (its request's key is gone).
  void Adopt(const Settings::User::Ptr& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (identified_ || done_) return;
    identified_ = user;
    done_ = true;
    changed_.notify_all();
  }
  const std::string& Console() const { return console_; }

 private:
  void Reply(const Json::Value& request, const char* word, const Json::Value& members);
  void SetCertificate(const Json::Value& message);

  const std::string console_;
  const std::string peer_;
  const JSON::Connection::Ptr connection_;
  std::mutex mutex_;  // done_, identified_
  std::condition_variable changed_;
  bool done_ = false;
  Settings::User::Ptr identified_;
};

// The certificate request sent to every unidentified client, and its key:
// made once and reused until an accepted "set_certificate" uses the key.
struct RequestCache {
  std::mutex mutex;
  std::string csr;
  std::string key;
};

// The process's one cache, made on first use and never destroyed.
RequestCache& Requests();

}  // namespace nexalis::Control::Host
