#include "control/LoginFsm.h"

namespace nexalis::control {

bool CLoginFsm::OnLoginRequest(const std::string& name, const std::string& platform, const std::string& hid,
                               const std::string& csr) {
  std::lock_guard<std::mutex> lock(mutex_);
  comp_name_ = name;
  platform_ = platform;
  hid_ = hid;
  csr_ = csr;
  return true;
}

std::string CLoginFsm::GetDefaultCompName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return comp_name_;
}

}  // namespace nexalis::control
