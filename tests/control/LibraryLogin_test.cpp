// The login of a computer as the pieces meet in a product: the daemon's
// real control endpoint asks the library for a login ("request_login" with
// the certificate request of a key it keeps), the library adds the computer
// at the account web service double, and hands the issued certificate to
// the endpoint ("set_certificate"), which stores it with its key as the
// console user's identity and hands the connection over.
//
//   controller --TCP 127.0.0.1, TLS (anonymous DH)--> Control::Host (daemon endpoint)
//   controller --HTTPS 127.0.0.1 (test authority)---> web service double
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/Global.h"
#include "common/settings/UserDb.h"
#include "common/ssl/SSL.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/LoginFsm.h"
#include "daemon/endpoints/ControlHost.h"
#include "testbed/accounts/Form.h"
#include "testbed/accounts/WebServer.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Directory.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Testing {
namespace {

namespace Host = Control::Host;
using control::CDllController;
using control::CDllModel;

constexpr auto kBound = std::chrono::seconds(20);  // a wait that fails the test, not a timing
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kHostName = "studio";
constexpr const char* kHardwareId = "5C2D7A3E-0000-4000-8000-0000000000D4";
constexpr const char* kEmail = "erin@example.test";
constexpr const char* kPassword = "pw-erin-4";

class LibraryLoginTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    console_ = me->pw_name;
    std::filesystem::create_directories(root_ / "etc");
    const auto facts = root_ / "etc/tarvelon-facts.json";
    std::ofstream(facts) << R"({"console_user": ")" << console_ << R"(", "hardware_uuid": ")" << kHardwareId
                         << R"(", "host_name": ")" << kHostName << R"("})";
    std::filesystem::permissions(facts, std::filesystem::perms(0644));
    saved_root_ = SSL::GetRootCA();
    SSL::SetRootCA(authority_.Pem());

    web_ = std::make_unique<testbed::WebServer>(authority_, directory_);
    ASSERT_TRUE(web_->Start());
    web_->AddAccount(kEmail, kPassword);
    Settings::Global::Set("server_host", kHost, true);
    Settings::Global::Set("https_port", std::to_string(web_->Port()), true);

    ASSERT_TRUE(Host::SetupWithOptions(
        kHost, "0",
        [this](Settings::User::Ptr user, JSON::Connection::Ptr connection) {
          std::lock_guard<std::mutex> lock(mutex_);
          handed_over_.emplace_back(std::move(user), std::move(connection));
          changed_.notify_all();
        },
        Host::Options()));
    Settings::Global::Set("gui_host", kHost, true);
    Settings::Global::Set("gui_port", Host::ControlPort(), true);
  }

  void TearDown() override {
    if (controller_) controller_->Stop();
    controller_.reset();
    Host::Cleanup();
    std::vector<std::pair<Settings::User::Ptr, JSON::Connection::Ptr>> handed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handed.swap(handed_over_);
    }
    for (auto& [user, connection] : handed) connection->Terminate();
    if (web_) web_->Stop();
    web_.reset();
    SSL::SetRootCA(saved_root_);
    TestRoot::TearDown();
  }

  // The "command_result" of the id, taking every queued event.
  Json::Value WaitForResult(int id) {
    Json::Value found;
    Eventually([&] {
      const std::string text = controller_->GetEvents(-1);
      if (text.empty()) return false;
      for (const Json::Value& event : ParseJson(text)) {
        if (event["event"] == "login_required") login_required_ = event;
        if (event["event"] == "command_result" && event["id_cmd"].asInt() == id) found = event;
      }
      return !found.isNull();
    });
    return found;
  }

  testbed::Authority authority_;
  testbed::Directory directory_;
  std::string saved_root_;
  std::string console_;
  std::unique_ptr<testbed::WebServer> web_;
  CDllController::Ptr controller_;
  Json::Value login_required_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Settings::User::Ptr, JSON::Connection::Ptr>> handed_over_;
};

TEST_F(LibraryLoginTest, DaemonEndpointStoresTheIdentityTheLibraryObtained) {
  CDllController::Options options;
  options.pipe_timer_ms = 10;
  controller_ = CDllController::Create(options);
  CDllModel::Ptr model = CDllModel::Create();
  controller_->SetModel(model);
  controller_->EnableEventsQueue(true);
  controller_->Start();

  // The endpoint asks; the library holds the request.
  // (The model learns it right after the login state machine.)
  ASSERT_TRUE(Eventually([&] { return model->GetServerStatus() == CDllModel::ESS_login_required; }));
  EXPECT_TRUE(controller_->GetLoginFsm()->IsRequestValid());
  EXPECT_EQ(controller_->GetDefaultCompName(), kHostName);

  const int id = controller_->LoginComputerAsync(kEmail, kPassword, "", "", -1);
  ASSERT_GT(id, 0);
  const Json::Value event = WaitForResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(event["result"]["error"], "OK") << event.toStyledString();
  EXPECT_EQ(event["result"]["comp_name"], kHostName);
  EXPECT_EQ(login_required_["comp_name"], kHostName);

  // The web service got the daemon's own request for this computer.
  const std::vector<testbed::WebServer::Request> requests = web_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(testbed::FormValue(requests[0].form, "hid"), kHardwareId);
  EXPECT_EQ(testbed::FormValue(requests[0].form, "platform"), "OSX");
  const std::string nid = web_->NodeOf(kEmail, kHardwareId);
  EXPECT_FALSE(nid.empty());

  // The endpoint accepted the certificate: the console user's identity,
  // and the connection handed over.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kBound, [&] { return !handed_over_.empty(); }));
    ASSERT_TRUE(handed_over_[0].first);
    EXPECT_EQ(handed_over_[0].first->GetEmail(), kEmail);
  }
  const std::string identity = Settings::UserDb::GetUser(console_, kEmail)->GetIdent();
  EXPECT_TRUE(SSL::ValidateIdentity(identity, true));
  std::string node_id;
  std::string description;
  int64_t serial = 0;
  ASSERT_TRUE(testbed::Authority::ReadNodeCertificate(identity, node_id, description, serial));
  EXPECT_EQ(node_id, nid);
  EXPECT_EQ(description, kHardwareId);
  EXPECT_EQ(Host::WaitingClients(), 0u);
}

}  // namespace
}  // namespace nexalis::Testing
