// The login of two computers through the library, end to end, and a device
// connection between them through the flat interface (testbed/daemons
// without identities, the account web service double in this process):
//
//   flat interface (this process, settings pointed at computer x)
//      --TCP 127.0.0.1, TLS (ADH)--> daemon x --TLS--> nx-master-server --broker
//      --HTTPS 127.0.0.1------------> web service double (the master's authority)
//
// Each daemon starts without identity and asks the library for a login
// ("request_login"). The library adds the computer at the web service double
// ("/nodes/add" with the daemon's certificate request) and hands the issued
// certificate to the daemon ("set_certificate"); the daemon logs in to the
// master with it: the master has the node online under the account, the
// model goes online with the node id the certificate names. Then computer
// b's library connects the dongle plugged into computer a, sees the
// connection done, and disconnects it (a second disconnect of it, or of a
// connection that never was, is refused by the master). One library instance at a time: the
// computers take their turns, each with its own InitNexalisLib.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/Global.h"
#include "common/ssl/SSL.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "control/flat/NxLib.h"
#include "control/flat/NxLibState.h"
#include "testbed/accounts/Form.h"
#include "testbed/accounts/WebServer.h"
#include "testbed/daemons/Daemons.h"
#include "tests/support/AccountDaemons.h"
#include "tests/support/Eventually.h"

namespace nexalis::control {
namespace {

using testbed::Daemons;
using testbed::ScopedDaemonEndpoint;

constexpr auto kBound = std::chrono::seconds(30);        // a wait that fails the test, not a timing
constexpr auto kRecheck = std::chrono::milliseconds(10);  // between looks at the events and the model
constexpr int kDonglePort = 1;                            // a bus port of computer a
constexpr const char* kPassword = "pw-fixture-7";
constexpr const char* kWebHost = "127.0.0.1";  // the double's certificate names it
constexpr int kDefaultTimeout = -1;            // each command's own

bool Eventually(const std::function<bool()>& condition) { return Testing::Eventually(condition, kBound, kRecheck); }

// The id of the simulated dongle in a device list (an array or an object of
// the outward device records, or the daemon's "devs"); empty when none.
std::string DongleIn(const Json::Value& devices) {
  if (!devices.isObject() && !devices.isArray()) return std::string();
  for (Json::Value::const_iterator it = devices.begin(); it != devices.end(); ++it) {
    const Json::Value& outward = *it;
    const Json::Value& usb = outward["info"]["usb"];
    const bool daemonForm = usb["vid"].asInt() == Daemons::kSimVendor && usb["pid"].asInt() == Daemons::kDongleProduct;
    const Json::Value& info = outward["usb_info"];
    const bool outwardForm = info["id_vendor"].asInt() == Daemons::kSimVendor &&
                             info["id_product"].asInt() == Daemons::kDongleProduct;
    if (daemonForm) return it.name();
    if (outwardForm) return outward["id_device"].asString();
  }
  return std::string();
}

// The events the flat interface handed out, kept in order.
class Events {
 public:
  // Takes every waiting event.
  void Take() {
    char* text = nullptr;
    if (!NX_GetEvents(-1, &text) || text == nullptr) return;
    Json::Value list;
    const bool parsed = JSON::StringToValue(text, list);
    std::free(text);
    if (!parsed || !list.isArray()) {
      ADD_FAILURE() << "NX_GetEvents handed out no JSON array";
      return;
    }
    for (const Json::Value& event : list) seen_.push_back(event);
  }

  // The first event from index `from` on that matches, waited for; null
  // when none came within the bound.
  Json::Value Wait(const std::function<bool(const Json::Value&)>& match, size_t from = 0) {
    Json::Value found;
    Eventually([&] {
      Take();
      for (size_t i = from; i < seen_.size(); ++i) {
        if (match(seen_[i])) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Json::Value Result(int id) {
    return Wait([id](const Json::Value& event) {
      return event["event"] == "command_result" && event["id_cmd"].asInt() == id;
    });
  }

  size_t Count() const { return seen_.size(); }
  std::string All() const {
    std::string text;
    for (const Json::Value& event : seen_) text += JSON::ValueToString(event) + "\n";
    return text;
  }

 private:
  std::vector<Json::Value> seen_;
};

// The flat interface from InitNexalisLib to DeinitNexalisLib, its events
// queued.
class FlatLibrary {
 public:
  FlatLibrary() {
    InitNexalisLib();
    EXPECT_EQ(NX_EnableEventsQueue(1), 1);
  }
  ~FlatLibrary() { DeinitNexalisLib(); }
  FlatLibrary(const FlatLibrary&) = delete;
  FlatLibrary& operator=(const FlatLibrary&) = delete;

  std::shared_ptr<CDllModel> Model() { return GetFlatModel(); }
  Events events;
};

class LibraryLoginDaemonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !Daemons::DaemonBuilt()) return;
    services_ = Testing::AccountDaemons::Start(kPassword, &startError_).release();
    if (services_ == nullptr) return;
    daemons_ = &services_->Daemons();
    web_ = &services_->Web();
    ready_ = true;
  }

  static void TearDownTestSuite() {
    if (services_ != nullptr) {
      std::string error;
      EXPECT_TRUE(services_->Stop(&error)) << error;
    }
    delete services_;
    services_ = nullptr;
    daemons_ = nullptr;
    web_ = nullptr;
    ready_ = false;
  }

  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    ASSERT_TRUE(ready_) << startError_;
    savedRoot_ = SSL::GetRootCA();
    SSL::SetRootCA(services_->Authority().Pem());
  }

  void TearDown() override { SSL::SetRootCA(savedRoot_); }

  // This process's settings pointed at the computer's daemon and at the web
  // service double, for the library started next.
  static void PointAtWebService() {
    Settings::Global::Set("server_host", kWebHost, true);
    Settings::Global::Set("https_port", std::to_string(web_->Port()), true);
  }

  // Logs the computer in through the flat interface, and checks that the
  // master has its node online and the library's model shows it.
  void LogIn(size_t index) {
    const Daemons::Computer& computer = daemons_->At(index);
    SCOPED_TRACE(computer.hostName);
    ScopedDaemonEndpoint pointed(computer, ScopedDaemonEndpoint::Scope::kAnyUser);
    ASSERT_EQ(pointed.Error(), "");
    PointAtWebService();
    FlatLibrary library;

    // The daemon asks the library for a login.
    const Json::Value required =
        library.events.Wait([](const Json::Value& event) { return event["event"] == "login_required"; });
    ASSERT_TRUE(required.isObject()) << library.events.All();
    EXPECT_EQ(required["comp_name"], computer.hostName) << required.toStyledString();
    EXPECT_EQ(library.Model()->GetServerStatus(), CDllModel::ESS_login_required);

    const size_t before = web_->Requests().size();
    const int id = NX_LoginComputerLangAsync(daemons_->Email().c_str(), kPassword, "", kDefaultTimeout);
    ASSERT_GT(id, 0);
    const Json::Value result = library.events.Result(id);
    ASSERT_TRUE(result.isObject()) << library.events.All();
    ASSERT_EQ(result["result"]["error"], "OK") << result.toStyledString();
    EXPECT_EQ(result["result"]["comp_name"], computer.hostName) << result.toStyledString();

    // One "/nodes/add" with this computer's hardware id, its node now at the
    // double.
    const std::vector<testbed::WebServer::Request> requests = web_->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/nodes/add");
    EXPECT_TRUE(requests.back().tokenValid);
    EXPECT_EQ(testbed::FormValue(requests.back().form, "hid"), computer.hardwareUuid);
    const std::string nid = web_->NodeOf(daemons_->Email(), computer.hardwareUuid);
    ASSERT_FALSE(nid.empty());

    // The daemon logs in to the master with the certificate: the node the
    // double issued is online there, and the model goes online with it.
    std::string error;
    ASSERT_TRUE(daemons_->AwaitLogin(index, &error)) << error;
    EXPECT_EQ(daemons_->At(index).nid, nid);
    std::shared_ptr<CDllModel> model = library.Model();
    EXPECT_TRUE(Eventually([&] {
      return model->GetServerStatus() == CDllModel::ESS_online && model->GetLocalNodeId() == nid;
    })) << "server status " << model->GetServerStatus() << ", node " << model->GetLocalNodeId();
    EXPECT_EQ(model->GetAccountEmail(), daemons_->Email());
  }

  // The dongle plugged into computer a, shared through a's library; its id.
  std::string PlugAndShareTheDongle() {
    const Daemons::Computer& a = daemons_->At(0);
    std::string error;
    EXPECT_TRUE(daemons_->Plug(0, kDonglePort, "dongle", &error)) << error;
    ScopedDaemonEndpoint pointed(a, ScopedDaemonEndpoint::Scope::kAnyUser);
    EXPECT_EQ(pointed.Error(), "");
    FlatLibrary library;
    std::shared_ptr<CDllModel> model = library.Model();
    std::string devid;
    EXPECT_TRUE(Eventually([&] {
      devid = DongleIn(model->GetNodeTreeAsJsonValue(a.nid)["devices"]);
      return !devid.empty();
    })) << JSON::ValueToString(model->GetNodeTreeAsJsonValue(a.nid));
    if (devid.empty()) return devid;
    const int id = NX_SetDeviceStatusExAsync("local", devid.c_str(), "onl", 0, kDefaultTimeout);
    EXPECT_GT(id, 0);
    const Json::Value result = library.events.Result(id);
    EXPECT_EQ(result["result"]["error"], "OK") << result.toStyledString() << library.events.All();
    return devid;
  }

  static Testing::AccountDaemons* services_;
  static Daemons* daemons_;
  static std::string startError_;
  static testbed::WebServer* web_;
  static bool ready_;
  std::string savedRoot_;
};

Daemons* LibraryLoginDaemonsTest::daemons_ = nullptr;
std::string LibraryLoginDaemonsTest::startError_;
Testing::AccountDaemons* LibraryLoginDaemonsTest::services_ = nullptr;
testbed::WebServer* LibraryLoginDaemonsTest::web_ = nullptr;
bool LibraryLoginDaemonsTest::ready_ = false;

TEST_F(LibraryLoginDaemonsTest, EachComputerLogsInThroughTheLibraryThenOneUsesTheOthersDongle) {
  for (size_t index = 0; index < daemons_->Count(); ++index) {
    LogIn(index);
    if (HasFatalFailure()) return;
  }
  const Daemons::Computer& a = daemons_->At(0);
  const Daemons::Computer& b = daemons_->At(1);
  // Both nodes under the account at the master, distinct.
  EXPECT_NE(a.nid, b.nid);

  const std::string devid = PlugAndShareTheDongle();
  ASSERT_FALSE(devid.empty());

  // b's library sees a's shared dongle, connects it, and disconnects it.
  ScopedDaemonEndpoint pointed(b, ScopedDaemonEndpoint::Scope::kAnyUser);
  ASSERT_EQ(pointed.Error(), "");
  FlatLibrary library;
  std::shared_ptr<CDllModel> model = library.Model();
  ASSERT_TRUE(Eventually([&] {
    return model->GetServerStatus() == CDllModel::ESS_online &&
           DongleIn(model->GetNodeTreeAsJsonValue(a.nid)["devices"]) == devid;
  })) << JSON::ValueToString(model->GetNodeTreeAsJsonValue(a.nid));

  const size_t from = library.events.Count();
  const int connect = NX_ConnectDeviceLangAsync(a.nid.c_str(), devid.c_str(), "", "", kDefaultTimeout);
  ASSERT_GT(connect, 0);
  const Json::Value connected = library.events.Result(connect);
  ASSERT_EQ(connected["result"]["error"], "OK") << connected.toStyledString() << library.events.All();
  const Json::Value done = library.events.Wait(
      [&](const Json::Value& event) {
        return event["event"] == "connection_status" && event["id_device"] == devid && event["status"] == "done";
      },
      from);
  EXPECT_TRUE(done.isObject()) << library.events.All();
  EXPECT_EQ(done["id_comp"], a.nid) << done.toStyledString();
  std::string cid;
  EXPECT_TRUE(Eventually([&] { return !(cid = model->GetConnectionIdByDevice(a.nid, devid)).empty(); }));

  const int disconnect = NX_DisconnectDeviceLangAsync(a.nid.c_str(), devid.c_str(), "", kDefaultTimeout);
  ASSERT_GT(disconnect, 0);
  const Json::Value disconnected = library.events.Result(disconnect);
  EXPECT_EQ(disconnected["result"]["error"], "OK") << disconnected.toStyledString() << library.events.All();
  EXPECT_TRUE(Eventually([&] { return model->GetConnectionIdByDevice(a.nid, devid).empty(); }))
      << "connection " << cid << " still held";

  // The ended connection, and one that never was, by id: the master's word.
  for (const std::string& gone : {cid, std::string("999999")}) {
    const int again = NX_DisconnectByConnIdLangAsync(gone.c_str(), "", kDefaultTimeout);
    ASSERT_GT(again, 0);
    const Json::Value refused = library.events.Result(again);
    EXPECT_EQ(refused["result"]["error"], "no_connection_id") << gone << "\n" << refused.toStyledString();
  }

  std::string error;
  EXPECT_TRUE(daemons_->Unplug(0, kDonglePort, &error)) << error;
}

}  // namespace
}  // namespace nexalis::control
