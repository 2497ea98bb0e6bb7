// The login of this computer at the account: for now only what the
// daemon's "request_login" needs. It keeps the computer name the daemon
// proposed (with the platform, hardware id and certificate request) and
// accepts every request; the account sign-in and "set_certificate" come
// with the login's own states.
#pragma once

#include <mutex>
#include <string>

namespace nexalis::control {

class CDllController;

class CLoginFsm {
 public:
  // The owner is not owned and outlives the machine.
  explicit CLoginFsm(CDllController* owner) : owner_(owner) {}

  // Keeps the daemon's proposal; true when the request is accepted.
  bool OnLoginRequest(const std::string& name, const std::string& platform, const std::string& hid,
                      const std::string& csr);
  // The computer name of the last accepted request; "" before one.
  std::string GetDefaultCompName();

 private:
  CDllController* owner_;
  std::mutex mutex_;
  std::string comp_name_;
  std::string platform_;
  std::string hid_;
  std::string csr_;
};

}  // namespace nexalis::control
