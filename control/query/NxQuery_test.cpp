// The command-line tool's queries: on a controller whose model a test fills
// through the model's own setters (the computer filter, the order of the
// lists, what the pipe's and the server's state let through, invites, odd
// trees, the call filter), and through the flat C functions before and
// after the library's life and against a scripted daemon.
#include "control/query/NxQuery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "common/settings/Global.h"
#include "control/ControlVariation.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/flat/NxLib.h"
#include "control/flat/NxLibState.h"
#include "control/query/Queries.h"
#include "tests/support/ControlDaemonDouble.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/TestRoot.h"

namespace nexalis::control {
namespace {

using Testing::ControlDaemonDouble;
using Testing::Eventually;
using Testing::ParseJson;

// This computer's node id sorts after the other computers' ids: lists still
// begin with it.
constexpr const char* kLocalId = "900";
constexpr const char* kEmail = "me@a.com";
constexpr const char* kProductVersion = "1.8.15012";  // daemon/Info.json, embedded in this program

// A text a query handed out, freed with free() as its callers do. A text
// that was not handed out reads as "<none>".
struct HandedText {
  char* text = nullptr;
  HandedText() = default;
  HandedText(const HandedText&) = delete;
  HandedText& operator=(const HandedText&) = delete;
  ~HandedText() { std::free(text); }
  std::string str() const { return text != nullptr ? text : "<none>"; }
  Json::Value json() const { return ParseJson(str()); }
};

// One query's answer: its result and the text it handed out.
struct Answer {
  int result = 0;
  std::string text;
};

// Answers of the queries on one controller, each through a fresh out text.
class Queries {
 public:
  explicit Queries(query::Controller controller) : controller_(std::move(controller)) {}

  Answer Status() const { return Call([&](char** out) { return query::GetStatus(controller_, out); }); }
  Answer Computers(const std::string& filter) const {
    return Call([&](char** out) { return query::GetComputers(controller_, filter, out); });
  }
  Answer ComputerInfo(const std::string& computer) const {
    return Call([&](char** out) { return query::GetComputerInfo(controller_, computer, out); });
  }
  Answer ComputerDevices(const std::string& computer) const {
    return Call([&](char** out) { return query::GetComputerDevices(controller_, computer, out); });
  }
  Answer DeviceInfo(const std::string& computer, const std::string& device) const {
    return Call([&](char** out) { return query::GetDeviceInfo(controller_, computer, device, out); });
  }
  Answer InviteInfo(const std::string& invite) const {
    return Call([&](char** out) { return query::GetInviteInfo(controller_, invite, out); });
  }
  Answer Email() const { return Call([&](char** out) { return query::GetEmail(controller_, out); }); }
  int LoggedIn() const { return query::IsLoggedIn(controller_); }

 private:
  static Answer Call(const std::function<int(char**)>& query) {
    HandedText out;
    Answer answer;
    answer.result = query(&out.text);
    answer.text = out.str();
    return answer;
  }

  query::Controller controller_;
};

// Outward trees as the model stores them (the daemon's node descriptions
// after the library's converter).
Json::Value LocalTree() {
  return ParseJson(R"({"id_comp": "900", "comp_name": "desk", "devices": [
      {"id_device": "d1", "name": "Dongle", "status": "onl",
       "invites": [{"id_invite": "i1", "email": "friend@b.com", "status": "created"}]},
      {"id_device": "d2", "name": "Disk", "status": "lok"}]})");
}

// This account's computers "300" (online) and "200" (offline, no devices)
// and "250" (deleted); other accounts' computers "400" (online) and "500"
// (offline).
std::vector<Json::Value> RemoteTrees() {
  return {
      ParseJson(R"({"id_comp": "300", "comp_name": "laptop", "status": "online", "external_ip": "confirmed",
                    "devices": [{"id_device": "r1", "name": "Printer", "status": "onl",
                                 "invites": [{"id_invite": "i3", "email": "pal@c.com", "status": "accepted"}]}]})"),
      ParseJson(R"({"id_comp": "200", "comp_name": "tower", "status": "offline", "devices": []})"),
      ParseJson(R"({"id_comp": "250", "comp_name": "gone", "status": "deleted", "devices": []})"),
      ParseJson(R"({"id_comp": "400", "comp_name": "their pc", "status": "online", "email": "other@x.com",
                    "devices": [{"id_device": "s1", "name": "Scanner", "status": "onl",
                                 "invites": [{"id_invite": "i4", "email": "me@a.com", "status": "created"}]}]})"),
      ParseJson(R"({"id_comp": "500", "comp_name": "far pc", "status": "offline", "email": "far@y.com",
                    "devices": []})"),
  };
}

// A call filter that records what it is asked and refuses one query.
class RecordingVariation : public IControlVariation {
 public:
  explicit RecordingVariation(std::string refused) : refused_(std::move(refused)) {}
  bool RefuseQuery(const std::string& query, const std::vector<std::string>& arguments) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.emplace_back(query, arguments);
    return query == refused_;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::string refused_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> asked_;
};

// A controller (never started) with its model; the model's waits are off,
// so a query tells what has arrived at once.
class QueryModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_->SetModel(model_);
    CDllModel::QueryWaits none;
    none.status_ms = 0;
    none.data_ms = 0;
    none.first_status_ms = 0;
    none.local_tree_ms = 0;
    model_->SetQueryWaits(none);
  }

  // The pipe and the server connected, both drivers OK, this computer with
  // its devices, the account's e-mail address and the other computers.
  void Fill() {
    model_->OnPipeConnected(true);
    model_->SetLocalNodeOnline(true);  // before the trees: going online forgets the remote ones
    model_->SetLocalNodeInfo(kLocalId, "desk");
    controller_->SetMiscInfo(kEmail, "", "");
    model_->SetLocalTree(LocalTree());
    for (const Json::Value& tree : RemoteTrees()) model_->SetRemoteTree(tree);
  }

  CDllController::Ptr controller_ = CDllController::Create();
  CDllModel::Ptr model_ = CDllModel::Create();
  Queries queries_{controller_};
};

// ---- computer lists ----

TEST_F(QueryModelTest, FilterSelectsComputersByKindAndState) {
  Fill();
  struct Case {
    const char* filter;
    const char* list;  // null: refused with -1
  };
  const Case cases[] = {
      {"local", R"(["900"])"},
      {"remote", R"(["200","300"])"},
      {"online-remote", R"(["300"])"},
      {"offline-remote", R"(["200"])"},
      {"other", R"(["400","500"])"},
      {"online-other", R"(["400"])"},
      {"offline-other", R"(["500"])"},
      {"my", R"(["900","200","300"])"},
      {"all", R"(["900","200","300","400","500"])"},
      {"online-all", R"(["900","300","400"])"},
      // This computer is online: the offline ones leave it out.
      {"offline-my", R"(["200"])"},
      {"offline-all", R"(["200","500"])"},
      {"remote-online", nullptr},
      {"online-local", nullptr},
      {"offline-local", nullptr},
      {"-remote", nullptr},
      {"online-", nullptr},
      {"-", nullptr},
      {"online-remote-x", nullptr},
      {"online--remote", nullptr},
      {"busy-remote", nullptr},
      {"Remote", nullptr},
      {"mine", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const Answer answer = queries_.Computers(c.filter);
    if (c.list == nullptr) {
      EXPECT_EQ(answer.result, -1);
      EXPECT_EQ(answer.text, "");
      continue;
    }
    EXPECT_EQ(answer.text, c.list);
    EXPECT_EQ(answer.result, static_cast<int>(ParseJson(c.list).size()));
  }
}

// The filter's two parts as the model splits them.
TEST(NodesFilterTest, SplitAtTheOnlyDash) {
  struct Case {
    const char* filter;
    bool split;
    const char* state;
    const char* kind;
  };
  const Case cases[] = {
      {"remote", true, "", "remote"},        {"online-remote", true, "online", "remote"},
      {"x-y", true, "x", "y"},               {"", false, "", ""},
      {"-remote", false, "", ""},            {"online-", false, "", ""},
      {"a-b-c", false, "", ""},              {"--", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string state = "unchanged";
    std::string kind = "unchanged";
    EXPECT_EQ(CDllModel::SplitNodesFilter(c.filter, state, kind), c.split);
    if (!c.split) continue;
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(kind, c.kind);
  }
}

// Without the server link only this computer is told, once its node id is
// known; the other computers' trees are kept but not listed.
TEST_F(QueryModelTest, WithoutTheServerOnlyThisComputerIsListed) {
  model_->OnPipeConnected(true);
  EXPECT_EQ(queries_.Computers("local").result, -1) << "node id not known yet";
  EXPECT_EQ(queries_.Computers("remote").result, -1);

  model_->SetLocalNodeInfo(kLocalId, "desk");
  model_->SetLocalTree(LocalTree());
  for (const Json::Value& tree : RemoteTrees()) model_->SetRemoteTree(tree);
  struct Case {
    const char* filter;
    int result;
    const char* list;
  };
  const Case cases[] = {
      {"local", 1, R"(["900"])"},     {"my", 1, R"(["900"])"},          {"all", 1, R"(["900"])"},
      {"offline-my", 1, R"(["900"])"}, {"online-my", 0, "[]"},           {"remote", -1, ""},
      {"other", -1, ""},              {"online-remote", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const Answer answer = queries_.Computers(c.filter);
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.text, c.list);
  }

  // Asked to log in: still not connected.
  model_->SetRequestLogin();
  EXPECT_EQ(queries_.Computers("local").text, R"(["900"])");
  EXPECT_EQ(queries_.Computers("remote").result, -1);
}

// ---- one computer, its devices ----

TEST_F(QueryModelTest, ComputerInformation) {
  Fill();
  model_->SetLocalNodeExtIp(true);
  struct Case {
    const char* computer;
    const char* info;  // null: none (0)
  };
  const Case cases[] = {
      {"local", R"({"comp_name":"desk","devices":2,"external_ip":"confirmed","id_comp":"900","local":true,)"
                R"("status":"online"})"},
      {kLocalId, R"({"comp_name":"desk","devices":2,"external_ip":"confirmed","id_comp":"900","local":true,)"
                 R"("status":"online"})"},
      {"300", R"({"comp_name":"laptop","devices":1,"external_ip":"confirmed","id_comp":"300","status":"online"})"},
      {"200", R"({"comp_name":"tower","devices":0,"external_ip":null,"id_comp":"200","status":"offline"})"},
      {"400", R"({"comp_name":"their pc","devices":1,"email":"other@x.com","external_ip":null,"id_comp":"400",)"
              R"("status":"online"})"},
      {"nobody", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computer);
    const Answer answer = queries_.ComputerInfo(c.computer);
    if (c.info == nullptr) {
      EXPECT_EQ(answer.result, 0);
      EXPECT_EQ(answer.text, "<none>");
      continue;
    }
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.text, c.info);
  }

  // The server gone, this computer is offline; the others are still told
  // while the pipe is up.
  model_->SetLocalNodeOnline(false);
  EXPECT_EQ(ParseJson(queries_.ComputerInfo("local").text)["status"], "offline");
  EXPECT_EQ(queries_.ComputerInfo("300").result, 1);
}

TEST_F(QueryModelTest, DevicesOfAComputer) {
  Fill();
  struct Case {
    const char* computer;
    int count;
    const char* list;
  };
  const Case cases[] = {
      {"local", 2, R"(["d1","d2"])"}, {kLocalId, 2, R"(["d1","d2"])"}, {"300", 1, R"(["r1"])"},
      {"200", 0, "[]"},               {"nobody", -1, ""},                {"", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computer);
    const Answer answer = queries_.ComputerDevices(c.computer);
    EXPECT_EQ(answer.result, c.count);
    EXPECT_EQ(answer.text, c.list);
  }

  // Before its tree this computer has no devices, and says so.
  CDllModel::Ptr fresh = CDllModel::Create();
  fresh->SetQueryWaits(model_->GetQueryWaits());
  controller_->SetModel(fresh);
  const Answer none = queries_.ComputerDevices("local");
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.text, "[]");
}

TEST_F(QueryModelTest, DeviceInformation) {
  Fill();
  struct Case {
    const char* computer;
    const char* device;
    const char* info;  // null: not found (0)
  };
  const Case cases[] = {
      {"local", "d2", R"({"id_device":"d2","name":"Disk","status":"lok"})"},
      {kLocalId, "d2", R"({"id_device":"d2","name":"Disk","status":"lok"})"},
      {"300", "r1", R"({"id_device":"r1","invites":[{"email":"pal@c.com","id_invite":"i3","status":"accepted"}],)"
                    R"("name":"Printer","status":"onl"})"},
      {"local", "unknown", nullptr},
      {"local", "r1", nullptr},
      {"local", "", nullptr},
      {"300", "d1", nullptr},
      {"nobody", "r1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.computer) + "/" + c.device);
    const Answer answer = queries_.DeviceInfo(c.computer, c.device);
    if (c.info == nullptr) {
      EXPECT_EQ(answer.result, 0);
      EXPECT_EQ(answer.text, "<none>");
      continue;
    }
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.text, c.info);
  }
}

// Without the pipe and the server the other computers are not told; this
// computer is told while the pipe is not busy.
TEST_F(QueryModelTest, OtherComputersNeedThePipeOrTheServer) {
  Fill();
  model_->SetRequestLogin();  // pipe connected, server not
  EXPECT_EQ(queries_.ComputerInfo("300").result, 1);
  EXPECT_EQ(queries_.DeviceInfo("300", "r1").result, 1);

  model_->SetNewPipeStatus(CDllModel::EPS_busy);  // neither connected
  EXPECT_EQ(queries_.ComputerInfo("300").result, 0);
  EXPECT_EQ(queries_.ComputerDevices("300").result, -1);
  EXPECT_EQ(queries_.DeviceInfo("300", "r1").result, 0);
  EXPECT_EQ(queries_.InviteInfo("i3").result, 0);
}

// A busy pipe hides this computer; the others are still told while the
// server is connected.
TEST_F(QueryModelTest, BusyPipeHidesThisComputer) {
  Fill();
  model_->SetNewPipeStatus(CDllModel::EPS_busy);
  EXPECT_EQ(queries_.Status().text,
            R"({"pipe":"busy","serial_driver":"OK","server":"connected","usb_driver":"OK"})");
  EXPECT_EQ(queries_.LoggedIn(), 0);
  EXPECT_EQ(queries_.ComputerInfo("local").result, 0);
  const Answer devices = queries_.ComputerDevices("local");
  EXPECT_EQ(devices.result, -1);
  EXPECT_EQ(devices.text, "");
  EXPECT_EQ(queries_.DeviceInfo("local", "d1").result, 0);
  EXPECT_EQ(queries_.Computers("local").text, R"(["900"])");
  EXPECT_EQ(queries_.ComputerInfo("300").result, 1);
  EXPECT_EQ(queries_.DeviceInfo("300", "r1").result, 1);
}

// ---- invites ----

TEST_F(QueryModelTest, InvitesOfEveryComputer) {
  Fill();
  struct Case {
    const char* invite;
    const char* info;
  };
  const Case cases[] = {
      {"i1", R"({"email":"friend@b.com","from":"me@a.com","id_comp":"900","id_device":"d1","id_invite":"i1",)"
             R"("status":"created"})"},
      {"i3", R"({"email":"pal@c.com","from":"me@a.com","id_comp":"300","id_device":"r1","id_invite":"i3",)"
             R"("status":"accepted"})"},
      {"i4", R"({"email":"me@a.com","from":"other@x.com","id_comp":"400","id_device":"s1","id_invite":"i4",)"
             R"("status":"created"})"},
      {"nope", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invite);
    const Answer answer = queries_.InviteInfo(c.invite);
    if (c.info == nullptr) {
      EXPECT_EQ(answer.result, 0);
      continue;
    }
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.text, c.info);
  }
  // The index the events read is unchanged by the queries.
  EXPECT_EQ(model_->GetInvitesIndexAsJsonValue()["400"]["i4"],
            ParseJson(R"({"from": "other@x.com", "to": "me@a.com", "id_comp": "400", "id_device": "s1",
                          "status": "created"})"));
}

// One invite id on several computers: this computer's first, then the
// others in node-id order.
TEST_F(QueryModelTest, InviteLookupOrder) {
  model_->OnPipeConnected(true);
  model_->SetLocalNodeOnline(true);
  model_->SetLocalNodeInfo(kLocalId, "desk");
  controller_->SetMiscInfo(kEmail, "", "");
  auto tree = [](const std::string& node, const std::string& email, const std::string& invite,
                 const std::string& to) {
    Json::Value device = ParseJson(R"({"id_device": "dev", "invites": [{"status": "created"}]})");
    device["invites"][0]["id_invite"] = invite;
    device["invites"][0]["email"] = to;
    Json::Value tree = ParseJson(R"({"status": "online", "devices": []})");
    tree["id_comp"] = node;
    if (!email.empty()) tree["email"] = email;
    tree["devices"].append(device);
    return tree;
  };
  model_->SetRemoteTree(tree("300", "", "dup", "via300@b.com"));
  model_->SetRemoteTree(tree("100", "", "dup", "via100@b.com"));
  model_->SetRemoteTree(tree("400", "other@x.com", "dup2", "me@a.com"));
  model_->SetRemoteTree(tree("350", "", "dup2", "via350@b.com"));
  model_->SetLocalTree(tree(kLocalId, "", "dup", "local@b.com"));

  EXPECT_EQ(ParseJson(queries_.InviteInfo("dup").text)["email"], "local@b.com");
  EXPECT_EQ(ParseJson(queries_.InviteInfo("dup2").text)["email"], "via350@b.com");
  // Without this computer's invites, the lowest node id wins.
  model_->SetLocalTree(ParseJson(R"({"id_comp": "900", "devices": []})"));
  EXPECT_EQ(ParseJson(queries_.InviteInfo("dup").text)["email"], "via100@b.com");
}

// ---- status, log-in, e-mail, version ----

TEST_F(QueryModelTest, StatusOnceThePipeStatusIsKnown) {
  HandedText untouched;
  EXPECT_EQ(query::GetStatus(controller_, &untouched.text), 0);
  EXPECT_EQ(untouched.text, nullptr);

  model_->OnPipeConnected(false);
  Answer answer = queries_.Status();
  EXPECT_EQ(answer.result, 1);
  EXPECT_EQ(answer.text, R"({"pipe":"disconnected","serial_driver":"OK","server":"waiting","usb_driver":"OK"})");

  model_->OnPipeConnected(true);
  model_->SetPipeBroken(true);
  model_->SetRequiredSoftwareUpgrade();
  model_->SetUsbDriverOk(false);
  answer = queries_.Status();
  EXPECT_EQ(answer.result, 1);
  EXPECT_EQ(answer.text,
            R"({"pipe":"broken","serial_driver":"OK","server":"server_upgrade_required","usb_driver":"error"})");
}

TEST_F(QueryModelTest, LoggedInNeedsPipeServerAndDrivers) {
  EXPECT_EQ(queries_.LoggedIn(), 0) << "nothing known yet";
  struct Case {
    const char* name;
    std::function<void(CDllModel&)> change;
    int logged_in;
  };
  const Case cases[] = {
      {"all well", [](CDllModel&) {}, 1},
      {"pipe broken", [](CDllModel& m) { m.SetPipeBroken(true); }, 0},
      {"pipe disconnected", [](CDllModel& m) { m.OnPipeConnected(false); }, 0},
      {"pipe busy", [](CDllModel& m) { m.SetNewPipeStatus(CDllModel::EPS_busy); }, 0},
      {"login required", [](CDllModel& m) { m.SetRequestLogin(); }, 0},
      {"server offline", [](CDllModel& m) { m.SetLocalNodeOnline(false); }, 0},
      {"upgrade required", [](CDllModel& m) { m.SetRequiredSoftwareUpgrade(); }, 0},
      {"USB driver", [](CDllModel& m) { m.SetUsbDriverOk(false); }, 0},
      {"serial-port driver", [](CDllModel& m) { m.SetSerialDriverOk(false); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDllModel::Ptr model = CDllModel::Create();
    model->SetQueryWaits(model_->GetQueryWaits());
    controller_->SetModel(model);
    model->OnPipeConnected(true);
    model->SetLocalNodeOnline(true);
    c.change(*model);
    EXPECT_EQ(queries_.LoggedIn(), c.logged_in);
  }
}

TEST_F(QueryModelTest, EmailKeptByTheController) {
  HandedText untouched;
  EXPECT_EQ(query::GetEmail(controller_, &untouched.text), 0);
  EXPECT_EQ(untouched.text, nullptr);
  Fill();
  EXPECT_EQ(queries_.Email().text, kEmail);
  EXPECT_EQ(queries_.Email().result, 1);
}

TEST(QueryVersionTest, ProductVersionWithoutAController) {
  HandedText out;
  EXPECT_EQ(query::GetVersion(&out.text), 1);
  EXPECT_EQ(out.str(), kProductVersion);
  EXPECT_EQ(GetLibraryVersion(), kProductVersion);
  EXPECT_EQ(query::GetVersion(nullptr), 1);
}

// ---- odd trees, out pointers, no model, the call filter ----

// Members of the wrong type read as absent and never throw.
TEST_F(QueryModelTest, TreesWithMembersOfOtherTypes) {
  model_->OnPipeConnected(true);
  model_->SetLocalNodeOnline(true);
  model_->SetLocalNodeInfo(kLocalId, "desk");
  controller_->SetMiscInfo(kEmail, "", "");
  model_->SetLocalTree(ParseJson(R"({"id_comp": "900", "devices": {"id_device": "d1"}})"));
  model_->SetRemoteTree(ParseJson(R"({"id_comp": "300", "comp_name": {"a": 1}, "status": [1], "external_ip": 5,
      "email": {"x": "y"}, "devices": [{"id_device": {}}, 5, null, "r0", {"id_device": ""},
      {"id_device": "r1", "invites": [{"id_invite": "ok", "email": 3, "status": {}}, {"id_invite": 7}]}]})"));
  model_->SetRemoteTree(ParseJson(R"({"id_comp": "400", "status": "online", "email": "other@x.com",
                                      "devices": "none"})"));

  ASSERT_NO_THROW({
    EXPECT_EQ(queries_.ComputerInfo("300").text,
              R"({"comp_name":null,"devices":1,"external_ip":null,"id_comp":"300","status":null})");
    const Answer ids = queries_.ComputerDevices("300");
    EXPECT_EQ(ids.result, 1);
    EXPECT_EQ(ids.text, R"(["r1"])");
    EXPECT_EQ(queries_.DeviceInfo("300", "r1").result, 1);
    EXPECT_EQ(queries_.DeviceInfo("300", "r0").result, 0);
    EXPECT_EQ(queries_.InviteInfo("ok").text,
              R"({"email":"","from":"me@a.com","id_comp":"300","id_device":"r1","id_invite":"ok","status":""})");
    // A status that is not a text is neither online nor offline: listed
    // either way; an e-mail that is not a text is this account's.
    EXPECT_EQ(queries_.Computers("online-remote").text, R"(["300"])");
    EXPECT_EQ(queries_.Computers("other").text, R"(["400"])");
    EXPECT_EQ(queries_.ComputerDevices("400").text, "[]");
    EXPECT_EQ(queries_.ComputerDevices("local").text, "[]");
    EXPECT_EQ(ParseJson(queries_.ComputerInfo("local").text)["devices"], 0);
  });

  // A local tree that is not an object at all.
  model_->SetLocalTree(ParseJson("[1, 2]"));
  ASSERT_NO_THROW({
    EXPECT_EQ(queries_.ComputerDevices("local").text, "[]");
    EXPECT_EQ(queries_.DeviceInfo("local", "d1").result, 0);
    EXPECT_EQ(ParseJson(queries_.ComputerInfo("local").text)["devices"], 0);
  });
}

// Count queries always hand out a text; the others only with their result
// 1; a null out gives the same results and hands out nothing.
TEST_F(QueryModelTest, OutPointers) {
  Fill();
  EXPECT_EQ(query::GetComputers(controller_, "all", nullptr), 5);
  EXPECT_EQ(query::GetComputers(controller_, "bad filter", nullptr), -1);
  EXPECT_EQ(query::GetComputerDevices(controller_, "local", nullptr), 2);
  EXPECT_EQ(query::GetComputerInfo(controller_, "local", nullptr), 1);
  EXPECT_EQ(query::GetDeviceInfo(controller_, "300", "r1", nullptr), 1);
  EXPECT_EQ(query::GetInviteInfo(controller_, "i1", nullptr), 1);
  EXPECT_EQ(query::GetStatus(controller_, nullptr), 1);
  EXPECT_EQ(query::GetEmail(controller_, nullptr), 1);

  HandedText untouched;
  EXPECT_EQ(query::GetComputerInfo(controller_, "nobody", &untouched.text), 0);
  EXPECT_EQ(query::GetDeviceInfo(controller_, "local", "unknown", &untouched.text), 0);
  EXPECT_EQ(query::GetInviteInfo(controller_, "nope", &untouched.text), 0);
  EXPECT_EQ(untouched.text, nullptr);
}

TEST_F(QueryModelTest, ControllerWithoutModel) {
  Fill();
  controller_->SetModel(nullptr);
  std::string text = "unchanged";
  EXPECT_EQ(controller_->GetNodes("all", text), 0);
  EXPECT_EQ(controller_->GetLocalNodeInfo(text), 0);
  EXPECT_EQ(controller_->GetNodeDeviceIds("300", text), 0);
  EXPECT_EQ(text, "unchanged");

  EXPECT_EQ(queries_.Computers("all").result, -1);
  EXPECT_EQ(queries_.Computers("all").text, "");
  EXPECT_EQ(queries_.ComputerDevices("local").result, -1);
  EXPECT_EQ(queries_.ComputerInfo("local").result, 0);
  EXPECT_EQ(queries_.DeviceInfo("local", "d1").result, 0);
  EXPECT_EQ(queries_.Status().result, 0);
  EXPECT_EQ(queries_.LoggedIn(), 0);
  EXPECT_EQ(queries_.Email().result, 1) << "the e-mail address is the controller's";
}

// The call filter is asked before every query method with its arguments;
// a refusal gives -2, which the flat queries report as nothing.
TEST_F(QueryModelTest, CallFilterRefusesOneQuery) {
  Fill();
  struct Case {
    const char* query;
    std::function<int()> call;  // the flat query
    int refused;                // its result when refused
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"GetNodes", [this] { return queries_.Computers("all").result; }, -1, {"all"}},
      {"GetLocalNodeInfo", [this] { return queries_.ComputerInfo("local").result; }, 0, {}},
      {"GetNodeInfo", [this] { return queries_.ComputerInfo("300").result; }, 0, {"300"}},
      {"GetLocalDeviceInfo", [this] { return queries_.DeviceInfo(kLocalId, "d1").result; }, 0, {"d1"}},
      {"GetNodeDeviceInfo", [this] { return queries_.DeviceInfo("300", "r1").result; }, 0, {"300", "r1"}},
      {"GetInviteInfo", [this] { return queries_.InviteInfo("i1").result; }, 0, {"i1"}},
      {"GetLocalDeviceIds", [this] { return queries_.ComputerDevices("local").result; }, -1, {}},
      {"GetNodeDeviceIds", [this] { return queries_.ComputerDevices("300").result; }, -1, {"300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const int admitted = c.call();
    EXPECT_GE(admitted, 1);
    auto variation = std::make_shared<RecordingVariation>(c.query);
    controller_->SetControlVariation(variation);
    EXPECT_EQ(c.call(), c.refused);
    const auto asked = variation->Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, c.query);
    EXPECT_EQ(asked[0].second, c.arguments);
    controller_->SetControlVariation(nullptr);
    EXPECT_EQ(c.call(), admitted);
  }

  auto variation = std::make_shared<RecordingVariation>("GetNodes");
  controller_->SetControlVariation(variation);
  std::string text = "unchanged";
  EXPECT_EQ(controller_->GetNodes("all", text), -2);
  EXPECT_EQ(text, "unchanged");
  controller_->SetControlVariation(nullptr);
}

// A query waits for data that is on its way and returns as soon as it has
// come; with nothing coming it gives up after its wait.
TEST_F(QueryModelTest, QueriesWaitForDataOnItsWay) {
  CDllModel::QueryWaits long_waits;
  long_waits.status_ms = 20000;  // bounds that fail the test, not timings
  long_waits.data_ms = 20000;
  model_->SetQueryWaits(long_waits);
  std::thread daemon([this] {
    model_->OnPipeConnected(true);
    model_->SetLocalNodeOnline(true);
    model_->SetLocalNodeInfo(kLocalId, "desk");
    model_->SetLocalTree(LocalTree());
  });
  EXPECT_EQ(queries_.LoggedIn(), 1);
  EXPECT_EQ(queries_.Computers("local").text, R"(["900"])");
  EXPECT_EQ(queries_.ComputerDevices("local").result, 2);
  daemon.join();
}

// This computer's tree, once owed (the daemon told this computer's node
// over a working pipe, so the library asked for the local list), is waited
// for beyond the short data wait: on a loaded machine it comes late, and a
// new process must not take this computer for one without its devices
// ("device not found" for a device just listed).
TEST_F(QueryModelTest, ThisComputersTreeIsWaitedForOnceOwed) {
  CDllModel::QueryWaits waits = model_->GetQueryWaits();  // the data wait stays off
  waits.local_tree_ms = 20000;                             // a bound that fails the test, not a timing
  model_->SetQueryWaits(waits);
  model_->OnPipeConnected(true);
  model_->SetLocalNodeOnline(true);
  model_->SetLocalNodeInfo(kLocalId, "desk");
  std::thread daemon([this] { model_->SetLocalTree(LocalTree()); });
  const Answer answer = queries_.ComputerDevices(kLocalId);
  daemon.join();
  EXPECT_EQ(answer.result, 2);
  EXPECT_EQ(answer.text, R"(["d1","d2"])");
}

// This computer named by its id, asked before its node information came:
// the query waits for it instead of taking the id for another computer's.
TEST_F(QueryModelTest, ThisComputerByIdWaitsForItsNodeInformation) {
  CDllModel::QueryWaits long_waits;
  long_waits.status_ms = 20000;  // bounds that fail the test, not timings
  long_waits.data_ms = 20000;
  model_->SetQueryWaits(long_waits);
  model_->OnPipeConnected(true);
  model_->SetLocalNodeOnline(true);
  std::thread daemon([this] {
    // Late enough that the query is usually already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    model_->SetLocalNodeInfo(kLocalId, "desk");
    model_->SetLocalTree(LocalTree());
  });
  const Answer answer = queries_.ComputerDevices(kLocalId);
  daemon.join();
  EXPECT_EQ(answer.result, 2);
  EXPECT_EQ(answer.text, R"(["d1","d2"])");
}

// ---- the flat functions ----

// Without the library the count queries give -1 with an empty text, the
// others 0; the version needs no library.
void ExpectNoLibrary() {
  EXPECT_EQ(NX_IsLoggedIn(), 0);
  HandedText status;
  EXPECT_EQ(NX_GetStatus(&status.text), 0);
  EXPECT_EQ(status.text, nullptr);
  HandedText computers;
  EXPECT_EQ(NX_GetComputers("all", &computers.text), -1);
  EXPECT_EQ(computers.str(), "");
  HandedText info;
  EXPECT_EQ(NX_GetComputerInfo("local", &info.text), 0);
  EXPECT_EQ(info.text, nullptr);
  HandedText devices;
  EXPECT_EQ(NX_GetComputerDevices("local", &devices.text), -1);
  EXPECT_EQ(devices.str(), "");
  EXPECT_EQ(NX_GetComputerDevices(nullptr, nullptr), -1);
  HandedText device;
  EXPECT_EQ(NX_GetDeviceInfo("local", "d1", &device.text), 0);
  EXPECT_EQ(NX_GetInviteInfo("i1", &device.text), 0);
  EXPECT_EQ(NX_GetEmail(&device.text), 0);
  EXPECT_EQ(device.text, nullptr);
  HandedText version;
  EXPECT_EQ(NX_GetVersion(&version.text), 1);
  EXPECT_EQ(version.str(), kProductVersion);
  EXPECT_FALSE(GetFlatController());
}

TEST(NxQueryWithoutLibraryTest, BeforeInitAndAfterDeinit) {
  ExpectNoLibrary();
  InitNexalisLib();
  DeinitNexalisLib();
  ExpectNoLibrary();
}

// The flat queries against a scripted daemon over the library's own pipe:
// the first call starts the library; what the daemon reports is told.
class NxQueryDaemonTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    daemon_ = std::make_unique<ControlDaemonDouble>();
    daemon_->SetLocalList(ParseJson(R"({"nid": "100", "name": "double", "devs": {
        "USB/1": {"st": "onl", "info": {"name": "Dongle"}}, "USB/2": {"st": "off", "info": {"name": "Disk"}}}})"));
    ASSERT_TRUE(daemon_->Start());
    Settings::Global::Set("gui_host", "127.0.0.1", true);
    Settings::Global::Set("gui_port", daemon_->PortText(), true);
    InitNexalisLib();
  }
  void TearDown() override {
    DeinitNexalisLib();
    daemon_.reset();
    TestRoot::TearDown();
  }

  std::unique_ptr<ControlDaemonDouble> daemon_;
};

TEST_F(NxQueryDaemonTest, WhatTheDaemonReportsIsTold) {
  EXPECT_EQ(NX_IsLoggedIn(), 0);  // starts the library
  ASSERT_FALSE(daemon_->WaitForRequest("get_proxy_settings").isNull());
  ASSERT_TRUE(Eventually([] { return GetFlatController()->GetPipe() != nullptr; }));
  // The daemon tells a new client its status first thing (one that never
  // does reads as not answering).
  ASSERT_TRUE(daemon_->Push(ParseJson(R"({"cmd": "node_info", "tag": "daemon-1", "nid": "100", "name": "double",
                                          "email": "me@a.com"})")));
  ASSERT_TRUE(daemon_->Push(ParseJson(R"({"cmd": "service_status", "tag": "daemon-2", "status": {
      "ssl": {"crt_exists": true, "crt_valid": true}, "server": {"connected": true, "logged": true},
      "usb": {"driver_usb_ok": true, "driver_serial_ok": true}}})")));
  HandedText status;
  ASSERT_EQ(NX_GetStatus(&status.text), 1);
  EXPECT_EQ(status.json()["pipe"], "connected");
  ASSERT_TRUE(daemon_->Push(ParseJson(R"({"cmd": "notify_list_devs", "tag": "daemon-3", "nid": "12",
      "name": "far", "st": "onl", "devs": {"USB/9": {"st": "onl", "info": {"name": "Printer"}}}})")));
  ASSERT_TRUE(Eventually([] { return NX_IsLoggedIn() == 1; }));
  ASSERT_TRUE(Eventually([] {
    HandedText computers;
    return NX_GetComputers("my", &computers.text) == 2 && computers.str() == R"(["100","12"])";
  }));

  HandedText local;
  ASSERT_EQ(NX_GetComputerInfo("local", &local.text), 1);
  EXPECT_EQ(local.json()["comp_name"], "double");
  EXPECT_EQ(local.json()["devices"], 2);
  HandedText devices;
  EXPECT_EQ(NX_GetComputerDevices("100", &devices.text), 2);
  EXPECT_EQ(devices.str(), R"(["USB/1","USB/2"])");
  HandedText device;
  ASSERT_EQ(NX_GetDeviceInfo("local", "USB/2", &device.text), 1);
  EXPECT_EQ(device.json()["name"], "Disk");
  HandedText unknown;
  EXPECT_EQ(NX_GetDeviceInfo("local", "USB/7", &unknown.text), 0);
  HandedText remote;
  EXPECT_EQ(NX_GetComputerDevices("12", &remote.text), 1);
  EXPECT_EQ(remote.str(), R"(["USB/9"])");
  HandedText email;
  ASSERT_EQ(NX_GetEmail(&email.text), 1);
  EXPECT_EQ(email.str(), "me@a.com");

  DeinitNexalisLib();
  HandedText after;
  EXPECT_EQ(NX_GetComputers("my", &after.text), -1);
  EXPECT_EQ(after.str(), "");
  EXPECT_EQ(NX_IsLoggedIn(), 0);
}

}  // namespace
}  // namespace nexalis::control
