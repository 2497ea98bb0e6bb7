// The memory of remembered devices: how present devices are paired with
// remembered ones (the score table, twins and blocked guesses), duplicates
// on remembering and on loading, the user record's pending connections
// through a restart, and the count of refused reconnections.
#include "daemon/connections/AutoReconnect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings/UserDb.h"
#include "common/settings/UserImpl.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

namespace nexalis {
namespace {

using Testing::ParseJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kNode = "300001";
const std::string kKind = "USB/VID_1234&PID_5678&REV_0100";
const std::string kOtherKind = "USB/VID_1234&PID_5678&REV_0200";

// A description placing the device at a location ("usb"."loc").
Json::Value At(const std::string& loc) {
  Json::Value info(Json::objectValue);
  info["name"] = "Scanner";
  if (!loc.empty()) info["usb"]["loc"] = loc;
  return info;
}

Json::Value Params(const std::string& zip = "lz4") {
  Json::Value params(Json::objectValue);
  params["zip"] = zip;
  params["keepdev"] = true;
  return params;
}

// A pending-connection store that keeps the handed-out form in memory and
// records every call.
class RecordingStore : public Settings::PendingConnections {
 public:
  void Persist() override { calls.push_back("persist"); }
  void PendingConnection_Create(const Settings::NodeId& node, const Settings::DevId& dev, const Json::Value& info,
                                const Json::Value& params) override {
    calls.push_back("create " + dev);
    records[node][dev]["dev_info"] = info;
    records[node][dev]["conn_params"] = params;
  }
  void PendingConnection_GetAll(Json::Value& all) override {
    calls.push_back("get_all");
    all = records;
  }
  bool PendingConnection_Get(const Settings::NodeId& node, const Settings::DevId& dev, Json::Value& record) override {
    if (!records.isMember(node) || !records[node].isMember(dev)) return false;
    record = records[node][dev];
    return true;
  }
  bool PendingConnection_Update(const Settings::NodeId& node, const Settings::DevId& dev, const Json::Value& info,
                                const Json::Value& params) override {
    calls.push_back("update " + dev);
    if (!records.isMember(node) || !records[node].isMember(dev)) return false;
    records[node][dev]["dev_info"] = info;
    records[node][dev]["conn_params"] = params;
    return true;
  }
  bool PendingConnection_Delete(const Settings::NodeId& node, const Settings::DevId& dev) override {
    calls.push_back("delete " + dev);
    if (!records.isMember(node)) return false;
    const bool had = records[node].isMember(dev);
    records[node].removeMember(dev);
    if (records[node].empty()) records.removeMember(node);
    return had;
  }

  Json::Value records{Json::objectValue};
  std::vector<std::string> calls;
};

// ---- Pairing present devices with remembered ones ---------------------------

struct Device {
  std::string id;
  std::string loc;  // "usb"."loc" of its description; empty: none
};

struct MatchCase {
  const char* name;
  std::vector<Device> remembered;
  std::vector<Device> present;
  // GetDeviceStatus: present id -> {"pending_id", "mvalue"}; "$K" stands
  // for the kind's id text.
  const char* status;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class AutoReconnectMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(AutoReconnectMatchTest, PresentDevicesArePairedByScore) {
  const MatchCase& c = GetParam();
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  for (const Device& device : c.remembered) memory->EnableDevice(kNode, device.id, At(device.loc), Params());
  MapDevIdDevInfo present;
  for (const Device& device : c.present) present[device.id] = At(device.loc);

  std::string status = c.status;
  for (size_t at = status.find("$K"); at != std::string::npos; at = status.find("$K", at)) status.replace(at, 2, kKind);
  Json::Value expected = ParseJson(status);
  for (auto it = expected.begin(); it != expected.end(); ++it) (*it)["status"] = "waiting";
  EXPECT_EQ(memory->GetDeviceStatus(kNode, present), expected);

  // The waiting devices are the matched present ones; the missing ones the
  // remembered ones that no present device stands for.
  AutoReconnect::DeviceIds waiting;
  AutoReconnect::DeviceIds missing;
  for (const Device& device : c.remembered) missing.insert(device.id);
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    waiting.insert(it.name());
    missing.erase((*it)["pending_id"].asString());
    // The session finds the remembered id a present device stands for.
    std::string pendingId;
    EXPECT_TRUE(memory->GetPendingId(kNode, it.name(), pendingId));
    EXPECT_EQ(pendingId, (*it)["pending_id"].asString());
  }
  EXPECT_EQ(memory->GetWaitingDevices(kNode), waiting);
  EXPECT_EQ(memory->GetMissingDevices(kNode), missing);
  // Parameters are found under the remembered ids only.
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    Json::Value params;
    const bool rememberedId = memory->GetNodeDeviceIds(kNode).count(it.name()) > 0;
    EXPECT_EQ(memory->GetDeviceParams(kNode, it.name(), params), rememberedId) << it.name();
  }
  // The same devices reported in a node's JSON ("onl" only) pair the same.
  Json::Value devs(Json::objectValue);
  for (const auto& [id, info] : present) {
    devs[id]["st"] = "onl";
    devs[id]["info"] = info;
  }
  devs[kKind + "&SN_OFFLINE"]["st"] = "off";
  memory->UpdateNodeDevicesJson(kNode, devs);
  EXPECT_EQ(memory->GetWaitingDevices(kNode), waiting);
}

const std::string kS1 = kKind + "&SN_S1";
const std::string kS2 = kKind + "&SN_S2";
const std::string kNoSerial = kKind;

INSTANTIATE_TEST_SUITE_P(
    Scores, AutoReconnectMatchTest,
    ::testing::Values(
        MatchCase{"SameSerialSameLocation",
                  {{kS1, "p1"}},
                  {{kS1, "p1"}},
                  R"({"$K&SN_S1": {"pending_id": "$K&SN_S1", "mvalue": 0}})"},
        MatchCase{"SameIdInAnotherPort",
                  {{kS1, "p1"}},
                  {{kS1, "p2"}},
                  R"({"$K&SN_S1": {"pending_id": "$K&SN_S1", "mvalue": 2}})"},
        MatchCase{"SerialLostSameLocation",
                  {{kS1, "p1"}},
                  {{kNoSerial, "p1"}},
                  R"({"$K": {"pending_id": "$K&SN_S1", "mvalue": 1}})"},
        MatchCase{"OtherSerialSameLocation",
                  {{kS1, "p1"}},
                  {{kS2, "p1"}},
                  R"({"$K&SN_S2": {"pending_id": "$K&SN_S1", "mvalue": 3}})"},
        MatchCase{"NoSerialRememberedSameLocation",
                  {{kNoSerial, "p1"}},
                  {{kS2, "p1"}},
                  R"({"$K&SN_S2": {"pending_id": "$K", "mvalue": 4}})"},
        // Nothing pins it, but it is the only one of its kind.
        MatchCase{"NoSerialInAnotherPortAlone",
                  {{kNoSerial, "p1"}},
                  {{kNoSerial, "p2"}},
                  R"({"$K": {"pending_id": "$K", "mvalue": 5}})"},
        // The location in the id text counts where the description has none.
        MatchCase{"LocationFromTheIdText",
                  {{kS1 + "/USBPORT1a", ""}},
                  {{kS1 + "/USBPORT2b", ""}},
                  R"({"$K&SN_S1/USBPORT2b": {"pending_id": "$K&SN_S1/USBPORT1a", "mvalue": 2}})"},
        // Two twins without serials come back where they were.
        MatchCase{"TwinsBackAtTheirLocations",
                  {{kNoSerial + "&SN_/USBPORTa", "a"}, {kNoSerial + "&SN_/USBPORTb", "b"}},
                  {{kNoSerial + "&SN_/USBPORTb", "b"}, {kNoSerial + "&SN_/USBPORTa", "a"}},
                  R"({"$K&SN_/USBPORTa": {"pending_id": "$K&SN_/USBPORTa", "mvalue": 4},
                      "$K&SN_/USBPORTb": {"pending_id": "$K&SN_/USBPORTb", "mvalue": 4}})"},
        // One of the twins at a new location could be either: no guess.
        MatchCase{"OneTwinAtANewLocationIsBlocked",
                  {{kNoSerial + "&SN_/USBPORTa", "a"}, {kNoSerial + "&SN_/USBPORTb", "b"}},
                  {{kNoSerial + "&SN_/USBPORTc", "c"}},
                  "{}"},
        // Two devices with serials swapped their ports.
        MatchCase{"SwappedPorts",
                  {{kS1, "a"}, {kS2, "b"}},
                  {{kS1 + "/USBPORTb", "b"}, {kS2 + "/USBPORTa", "a"}},
                  R"({"$K&SN_S1/USBPORTb": {"pending_id": "$K&SN_S1", "mvalue": 2},
                      "$K&SN_S2/USBPORTa": {"pending_id": "$K&SN_S2", "mvalue": 2}})"},
        // The better pair wins; the other device of the kind stays unmatched.
        MatchCase{"BestPairOfSeveral",
                  {{kS1, "a"}},
                  {{kS1, "a"}, {kS2, "b"}},
                  R"({"$K&SN_S1": {"pending_id": "$K&SN_S1", "mvalue": 0}})"},
        MatchCase{"OtherKindNeverPairs", {{kS1, "a"}}, {{kOtherKind + "&SN_S1", "a"}}, "{}"},
        MatchCase{"NoPresentDevice", {{kS1, "a"}}, {}, "{}"},
        MatchCase{"SerialPortSameName",
                  {{"COM/ttyS0", ""}},
                  {{"COM/ttyS0", ""}},
                  R"({"COM/ttyS0": {"pending_id": "COM/ttyS0", "mvalue": 4}})"}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// ---- Remembering, forgetting, changing ------------------------------------

TEST(AutoReconnectTest, RememberedDeviceIsPresentUnderItsOwnIdUntilANodeReportSaysOtherwise) {
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  memory->EnableDevice(kNode, kS1, At("a"), Params());
  EXPECT_THAT(memory->GetWaitingDevices(kNode), ElementsAre(kS1));
  EXPECT_THAT(memory->GetMissingDevices(kNode), IsEmpty());
  Json::Value params;
  ASSERT_TRUE(memory->GetDeviceParams(kNode, kS1, params));
  EXPECT_EQ(params, ParseJson(R"({"dev_info": {"name": "Scanner", "usb": {"loc": "a"}},
                                  "conn_params": {"zip": "lz4", "keepdev": true}})"));
  // A node report without the device online: nothing waits, it is missing.
  memory->UpdateNodeDevicesJson(kNode, ParseJson(R"({")" + kS1 + R"(": {"st": "off"}})"));
  EXPECT_THAT(memory->GetWaitingDevices(kNode), IsEmpty());
  EXPECT_THAT(memory->GetMissingDevices(kNode), ElementsAre(kS1));
  EXPECT_THAT(memory->GetNodeDeviceIds(kNode), ElementsAre(kS1));
  // Reports that are no object of devices match nothing and break nothing.
  for (const char* devs : {"null", "[]", R"("x")", R"({"a": 1, "b": {"st": 1}, "c": {"st": "onl", "info": 1}})"}) {
    memory->UpdateNodeDevicesJson(kNode, ParseJson(devs));
    EXPECT_THAT(memory->GetWaitingDevices(kNode), IsEmpty()) << devs;
  }
}

TEST(AutoReconnectTest, ForgettingTheLastDeviceOfANodeForgetsTheNode) {
  Testing::LogCapture& log = Testing::LogCapture::Get();
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  auto store = std::make_shared<RecordingStore>();
  memory->SetPendingConnections(store);
  memory->EnableDevice(kNode, kS1, At("a"), Params());
  memory->EnableDevice(kNode, kS2, At("b"), Params());
  memory->DisableDevice(kNode, kS1);
  memory->DisableDevice(kNode, "USB/NOT-REMEMBERED");
  memory->DisableDevice("999", kS2);
  EXPECT_THAT(memory->GetNodeDeviceIds(kNode), ElementsAre(kS2));
  EXPECT_THAT(store->calls, ElementsAre("get_all", "create " + kS1, "persist", "create " + kS2, "persist",
                                        "delete " + kS1, "persist"));
  log.Clear();
  memory->DisableDevice(kNode, kS2);
  EXPECT_THAT(memory->GetNodeDeviceIds(kNode), IsEmpty());
  EXPECT_EQ(store->records, Json::Value(Json::objectValue));
  memory->UpdateNodeDevices(kNode, {{kS2, At("b")}});
  EXPECT_THAT(memory->GetWaitingDevices(kNode), IsEmpty());
  EXPECT_EQ(log.Find(std::string("#reconnect node ") + kNode + " has no pending devices").size(), 1u);
  EXPECT_EQ(memory->GetDeviceStatus(kNode, {{kS2, At("b")}}), Json::Value(Json::objectValue));
}

TEST(AutoReconnectTest, RememberingATwinReplacesIt) {
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  auto store = std::make_shared<RecordingStore>();
  memory->SetPendingConnections(store);
  // The same device (kind, serial, location) under a shorter id, and one
  // at another location.
  memory->EnableDevice(kNode, kS1, At("USBPORT1a"), Params());
  memory->EnableDevice(kNode, kS1 + "/USBPORT2b", At(""), Params());
  memory->EnableDevice(kNode, kS1 + "/USBPORT1a", At(""), Params("zlib"));
  EXPECT_THAT(memory->GetNodeDeviceIds(kNode), ElementsAre(kS1 + "/USBPORT1a", kS1 + "/USBPORT2b"));
  EXPECT_THAT(memory->GetWaitingDevices(kNode), ElementsAre(kS1 + "/USBPORT1a", kS1 + "/USBPORT2b"));
  EXPECT_THAT(store->calls, ElementsAre("get_all", "create " + kS1, "persist", "create " + kS1 + "/USBPORT2b",
                                        "persist", "create " + kS1 + "/USBPORT1a", "delete " + kS1, "persist"));
  EXPECT_FALSE(store->records[kNode].isMember(kS1));
}

TEST(AutoReconnectTest, ChangesReachTheStoreOnlyForRememberedDevicesAndRealChanges) {
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  auto store = std::make_shared<RecordingStore>();
  memory->SetPendingConnections(store);
  memory->EnableDevice(kNode, kS1, At("a"), Params("lz4"));
  store->calls.clear();

  memory->UpdateDeviceParams(kNode, kS1, "lz4");  // already so
  memory->UpdateDeviceParams(kNode, kS2, "zlib");  // not remembered
  memory->UpdateDeviceInfo(kNode, kS2, At("b"));
  EXPECT_THAT(store->calls, IsEmpty());

  memory->UpdateDeviceParams(kNode, kS1, "zlib");
  memory->UpdateDeviceInfo(kNode, kS1, At("c"));
  EXPECT_THAT(store->calls, ElementsAre("update " + kS1, "persist", "update " + kS1, "persist"));
  Json::Value params;
  ASSERT_TRUE(memory->GetDeviceParams(kNode, kS1, params));
  EXPECT_EQ(params["conn_params"], ParseJson(R"({"zip": "zlib", "keepdev": true})"));
  EXPECT_EQ(params["dev_info"], At("c"));
  EXPECT_EQ(store->records[kNode][kS1], params);

  // Parameters that are no object take the word alone.
  memory->EnableDevice(kNode, kS2, At("b"), Json::Value("junk"));
  memory->UpdateDeviceParams(kNode, kS2, "lz4");
  ASSERT_TRUE(memory->GetDeviceParams(kNode, kS2, params));
  EXPECT_EQ(params["conn_params"], ParseJson(R"({"zip": "lz4"})"));
}

TEST(AutoReconnectTest, WithoutAStoreChangesStayInMemory) {
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  memory->SetPendingConnections(nullptr);
  memory->EnableDevice(kNode, kS1, At("a"), Params());
  memory->UpdateDeviceParams(kNode, kS1, "zlib");
  memory->UpdateDeviceInfo(kNode, kS1, At("b"));
  memory->SetFQIDCache(nullptr);
  memory->UpdateNodeDevices(kNode, {{kS1, At("b")}});
  EXPECT_THAT(memory->GetWaitingDevices(kNode), ElementsAre(kS1));
  memory->DisableDevice(kNode, kS1);
  EXPECT_THAT(memory->GetNodeDeviceIds(kNode), IsEmpty());
}

// ---- Refused reconnections --------------------------------------------------

TEST(AutoReconnectTest, RefusalsAreCountedPerRememberedDeviceUntilSuccessOrANewStart) {
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  memory->EnableDevice(kNode, kS1, At("a"), Params());
  memory->EnableDevice(kNode, kS2, At("b"), Params());
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS1), 0);
  memory->CountFailedAttempt(kNode, kS1);
  memory->CountFailedAttempt(kNode, kS1);
  memory->CountFailedAttempt(kNode, kS2);
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS1), 2);
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS2), 1);
  memory->ResetReconnectAttempts(kNode, kS1);
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS1), 0);
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS2), 1);

  // Remembering again starts again; so does forgetting.
  memory->CountFailedAttempt(kNode, kS1);
  memory->EnableDevice(kNode, kS1, At("a"), Params());
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS1), 0);
  memory->DisableDevice(kNode, kS2);
  memory->CountFailedAttempt(kNode, kS2);
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS2), 0);
  memory->EnableDevice(kNode, kS2, At("b"), Params());
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS2), 0);

  // A present device under a new id counts for the one it stands for.
  const std::string moved = kS1 + "/USBPORT9";
  memory->UpdateNodeDevices(kNode, {{moved, At("z")}});
  memory->CountFailedAttempt(kNode, moved);
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, kS1), 1);
  EXPECT_EQ(memory->GetReconnectAttempts(kNode, moved), 1);
  std::string pendingId;
  EXPECT_FALSE(memory->GetPendingId(kNode, kS2, pendingId));
  EXPECT_FALSE(memory->GetPendingId("999", moved, pendingId));
}

// ---- The user record --------------------------------------------------------

class AutoReconnectStoreTest : public Settings::Testing::TestRoot {
 protected:
  Settings::User::Ptr Load() { return std::make_shared<Settings::UserImpl>(TestName(), "a@test"); }
};

TEST_F(AutoReconnectStoreTest, RememberedDevicesSurviveARestart) {
  {
    Settings::User::Ptr user = Load();
    user->Save();
    AutoReconnect::Ptr memory = AutoReconnect::Create();
    memory->SetPendingConnections(user);
    Json::Value params = Params("lz4");
    params["redid"] = "r-9";
    params["link"] = "tcp";  // not kept by the record
    memory->EnableDevice(kNode, kS1, At("a"), params);
    memory->EnableDevice(kNode, kS2, At("b"), Params());
    memory->EnableDevice("300002", kS1, At("a"), Params());
    memory->UpdateDeviceParams(kNode, kS1, "zlib");
    memory->DisableDevice("300002", kS1);
  }
  // A new process: the record from the store, a new memory.
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  memory->SetPendingConnections(Load());
  EXPECT_THAT(memory->GetNodeDeviceIds(kNode), ElementsAre(kS1, kS2));
  EXPECT_THAT(memory->GetNodeDeviceIds("300002"), IsEmpty());
  Json::Value params;
  ASSERT_TRUE(memory->GetDeviceParams(kNode, kS1, params));
  EXPECT_EQ(params, ParseJson(R"({"dev_info": {"name": "Scanner", "usb": {"loc": "a"}},
                                  "conn_params": {"zip": "zlib", "keepdev": true, "redid": "r-9"}})"));
  // Nothing is matched until the node reports its devices.
  EXPECT_THAT(memory->GetWaitingDevices(kNode), IsEmpty());
  EXPECT_THAT(memory->GetMissingDevices(kNode), ElementsAre(kS1, kS2));
  memory->UpdateNodeDevices(kNode, {{kS2 + "/USBPORT7", At("q")}});
  EXPECT_THAT(memory->GetWaitingDevices(kNode), ElementsAre(kS2 + "/USBPORT7"));
  EXPECT_THAT(memory->GetMissingDevices(kNode), ElementsAre(kS1));
}

TEST_F(AutoReconnectStoreTest, LoadingDropsDuplicatesKeepingTheLongestId) {
  const std::string kA1 = kS1 + "/USBPORT1a";
  const std::string kB1 = kS1 + "/USBPORT1b";
  const std::string kB2 = kS1 + "/USBPORT2b";
  {
    Settings::User::Ptr user = Load();
    // kS1 and kA1 are one device at "USBPORT1a" (by description and by id):
    // the longer id stays. kB1 and kB2 both say they are at "x" and are as
    // long: the last in id order stays. kS2 has another serial.
    user->PendingConnection_Create(kNode, kS1, At("USBPORT1a"), Params());
    user->PendingConnection_Create(kNode, kA1, At(""), Params());
    user->PendingConnection_Create(kNode, kB1, At("x"), Params());
    user->PendingConnection_Create(kNode, kB2, At("x"), Params());
    user->PendingConnection_Create(kNode, kS2, At("USBPORT1a"), Params());
    user->PendingConnection_Create("300002", kS1, At(""), Params());
    user->Save();
  }
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  memory->SetPendingConnections(Load());
  EXPECT_THAT(memory->GetNodeDeviceIds(kNode), ElementsAre(kS1 + "/USBPORT1a", kB2, kS2));
  EXPECT_THAT(memory->GetNodeDeviceIds("300002"), ElementsAre(kS1));
  // The dropped records are gone from the store too.
  Json::Value all;
  Load()->PendingConnection_GetAll(all);
  EXPECT_EQ(all[kNode].getMemberNames(), (std::vector<std::string>{kA1, kB2, kS2}));
}

TEST(AutoReconnectTest, LoadingSkipsIncompleteOrMalformedRecords) {
  auto store = std::make_shared<RecordingStore>();
  store->records = ParseJson(R"({"300001": {"USB/VID_1234&PID_5678&REV_0100&SN_S1": {"dev_info": {}},
                                            "USB/VID_1234&PID_5678&REV_0100&SN_S2": {"conn_params": {}},
                                            "USB/VID_1234&PID_5678&REV_0100&SN_S3": 7,
                                            "USB/VID_1234&PID_5678&REV_0100&SN_S4": {"dev_info": 1, "conn_params": {}}},
                                 "300002": [1, 2], "300003": "x"})");
  AutoReconnect::Ptr memory = AutoReconnect::Create();
  memory->SetPendingConnections(store);
  EXPECT_THAT(memory->GetNodeDeviceIds(kNode), ElementsAre(kKind + "&SN_S4"));
  EXPECT_THAT(memory->GetNodeDeviceIds("300002"), IsEmpty());
  EXPECT_THAT(store->calls, ElementsAre("get_all", "persist"));
  // The remembered description is not an object: it has no location.
  memory->UpdateNodeDevices(kNode, {{kKind + "&SN_S4", At("a")}});
  EXPECT_EQ(memory->GetDeviceStatus(kNode, {{kKind + "&SN_S4", At("a")}})[kKind + "&SN_S4"]["mvalue"], 2);
}

}  // namespace
}  // namespace nexalis
