// What a client needs to log an account's computers in, on loopback: two
// daemons without identity with the test master (testbed/daemons), and the
// account web service double issuing certificates from the master's
// authority, which knows the account with the given password.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testbed/accounts/WebServer.h"
#include "testbed/daemons/Daemons.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"

namespace nexalis::Testing {

class AccountDaemons {
 public:
  // Null, with why in error, when a part did not start; what did start is
  // stopped again.
  static std::unique_ptr<AccountDaemons> Start(const std::string& password, std::string* error) {
    std::unique_ptr<AccountDaemons> services(new AccountDaemons);
    testbed::Daemons::Options options;
    options.computers = 2;
    options.identities = false;
    services->daemons_ = testbed::Daemons::Start(options, error);
    if (services->daemons_ == nullptr) return nullptr;
    services->authority_ = std::make_unique<testbed::Authority>(
        ReadAll(services->daemons_->AuthorityCertificate()), ReadAll(services->daemons_->AuthorityKey()));
    if (!services->authority_->Valid()) {
      *error = "the master's authority files do not hold a certificate and its key";
      return nullptr;
    }
    services->directory_ = std::make_unique<testbed::Directory>();
    services->web_ = std::make_unique<testbed::WebServer>(*services->authority_, *services->directory_);
    if (!services->web_->Start(error)) return nullptr;
    services->web_->AddAccount(services->daemons_->Email(), password);
    return services;
  }

  ~AccountDaemons() { Stop(nullptr); }
  AccountDaemons(const AccountDaemons&) = delete;
  AccountDaemons& operator=(const AccountDaemons&) = delete;

  // The web service first, then the daemons and the master; false, with
  // why, when a daemon did not end cleanly.
  bool Stop(std::string* error) {
    if (web_ != nullptr) web_->Stop();
    web_.reset();
    directory_.reset();
    authority_.reset();
    bool stopped = true;
    if (daemons_ != nullptr) {
      std::string why;
      stopped = daemons_->Stop(&why);
      if (error != nullptr) *error = why;
      daemons_.reset();
    }
    return stopped;
  }

  testbed::Daemons& Daemons() { return *daemons_; }
  testbed::WebServer& Web() { return *web_; }
  // The master's authority, which the web service's certificate chains to.
  testbed::Authority& Authority() { return *authority_; }

  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  AccountDaemons() = default;

  std::unique_ptr<testbed::Daemons> daemons_;
  std::unique_ptr<testbed::Authority> authority_;
  std::unique_ptr<testbed::Directory> directory_;
  std::unique_ptr<testbed::WebServer> web_;
};

}  // namespace nexalis::Testing
