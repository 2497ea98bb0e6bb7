// Device settings that control clients change, as the master server and the
// user record see them: lock and unlock reports, description and time-out
// reports, virtual COM port names against the ports this computer uses, the
// compression of a connection and the reconnection switches.
//
//   test --Control*--> session (SessionImpl, on its work loop)
//   session --TLS 127.0.0.1--> test master ("inf_nod" recorded)
#include <gtest/gtest.h>

#include <json/writer.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "daemon/session/DeviceOwners.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/SessionTestbed.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::Testing {
namespace {

using USB::testing::PaperDevice;

constexpr const char* kKey = "q83vEjRWeJq83vEjRWeJqw==";

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A link that carries nothing until it is closed.
class QuietSocket : public IO::Socket {
 public:
  QuietSocket() { SetDescription("quiet-link"); }
  int Read(void*, size_t, int* error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_changed_.wait(lock, [this] { return closed_; });
    if (error) *error = 54;
    return 0;
  }
  int Write(const void*, size_t length, int*) override { return static_cast<int>(length); }
  bool IsOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    closed_changed_.notify_all();
  }
  int GetType() override { return kTypeTLS; }

 private:
  std::mutex mutex_;
  std::condition_variable closed_changed_;
  bool closed_ = false;
};

class SessionDeviceSettingsTest : public SessionTestbed {
 protected:
  static constexpr const char* kEmail = "erin@example.test";

  void SetUp() override {
    SessionTestbed::SetUp();
    if (HasFatalFailure()) return;
    erin_ = AddComputer(kEmail);
  }

  void TearDown() override {
    // The rows were never started: they leave the table at once instead of
    // waiting for transports that never ran to end.
    for (const auto& [session, cid] : rows_) session->Connections().Remove(cid);
    rows_.clear();
    SessionTestbed::TearDown();
  }

  std::shared_ptr<SessionImpl> LoggedIn() {
    auto session = StartSession(erin_);
    EXPECT_TRUE(session);
    EXPECT_TRUE(session && WaitActivated(kEmail));
    return session;
  }

  template <class F>
  static void OnLoop(const std::shared_ptr<SessionImpl>& session, F&& task) {
    ASSERT_TRUE(session->GetWorkLoop()->PerformSync(std::forward<F>(task)));
  }

  static std::shared_ptr<PaperDevice> MakeDevice(uint16_t productId, const char* product) {
    auto device = PaperDevice::Create(productId);
    device->productName = product;
    device->vendorName = "Acme";
    return device;
  }

  // The nth "inf_nod" device report of the node, waited for.
  Json::Value DeviceReport(size_t nth) {
    Json::Value report;
    EXPECT_TRUE(master_->WaitForMessage(erin_.nid, "inf_nod", kWait, nth, &report)) << "report " << nth;
    return report["x_node"]["node"]["devs"];
  }
  size_t ReportCount() { return master_->Messages(erin_.nid, "inf_nod").size(); }

  // A connection of this node's table (not started) with the given ends.
  void AddConnection(const std::shared_ptr<SessionImpl>& session, const std::string& cid,
                            const std::string& client, const std::string& server, const std::string& devid) {
    Json::Value parameters;
    parameters["cid"] = cid;
    parameters["devid"] = devid;
    parameters["nid_client"] = client;
    parameters["nid_server"] = server;
    parameters["phase"] = "1";
    parameters["zip"] = "lz4";
    parameters["restore"] = false;
    parameters["keepdev"] = true;
    parameters["symmetric_key"] = kKey;
    parameters["link"] = "direct";
    ASSERT_TRUE(session->Connections().Add(cid, parameters, IO::Transport::Create(std::make_shared<QuietSocket>())));
    rows_.emplace_back(session, cid);
  }

  Computer erin_;
  std::vector<std::pair<std::shared_ptr<SessionImpl>, std::string>> rows_;
};

// Locking an attached device reports it removed, unlocking reports it
// changed; the device's multi-connect class decides what happens to its
// loopback connection: class 2 (no rule) drops it on lock, class 3 (an
// allowing rule) keeps it on lock and may start it on unlock.
TEST_F(SessionDeviceSettingsTest, LockAndUnlockReportRemovedAndChanged) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  auto plain = MakeDevice(1, "Plain");
  auto multi = MakeDevice(2, "Multi");
  const std::string plainId = plain->GetDevId();
  const std::string multiId = multi->GetDevId();
  // New devices are stored locked and not reported.
  session->UpdateDevices(Devices{{plainId, plain}, {multiId, multi}});
  OnLoop(session, [&] {
    session->SetMulticonnBwlist(ParseJson(R"({"allow": [{"vid": 4660, "pid": 2, "func": 1}]})"));
  });
  ASSERT_TRUE(erin_.user->IsDeviceLocked(plainId));
  const size_t before = ReportCount();

  struct Step {
    const char* what;
    std::string devid;
    bool locked;
    std::string st;          // the reported status
    const char* decision;    // the loopback decision logged, or null
  };
  const std::string drop = "is locked and not multi-connect. Drop local connection.";
  const std::string start = "is unlocked and multi-connect. Maybe start local connection.";
  const Step steps[] = {
      {"plain unlocked", plainId, false, "onl", nullptr},
      {"plain locked", plainId, true, "del", "Drop local connection."},
      {"multi unlocked", multiId, false, "onl", "Maybe start local connection."},
      {"multi locked", multiId, true, "del", nullptr},
  };
  size_t nth = before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t drops = LogCapture::Get().Find(drop).size();
    const size_t starts = LogCapture::Get().Find(start).size();
    bool done = false;
    OnLoop(session, [&] {
      done = session->ControlUpdatesDeviceStatusEx(step.devid, step.locked, false, erin_.user->IsDeviceMulti(step.devid));
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(erin_.user->IsDeviceLocked(step.devid), step.locked);
    const Json::Value devs = DeviceReport(++nth);
    ASSERT_TRUE(devs.isObject());
    EXPECT_EQ(devs.getMemberNames(), std::vector<std::string>{step.devid});
    EXPECT_EQ(devs[step.devid]["st"].asString(), step.st);
    if (step.locked) {
      EXPECT_EQ(Text(devs[step.devid]), R"({"st":"del"})");
    }
    const bool dropped = LogCapture::Get().Find(drop).size() > drops;
    const bool started = LogCapture::Get().Find(start).size() > starts;
    EXPECT_EQ(dropped, step.decision != nullptr && std::string(step.decision) == "Drop local connection.");
    EXPECT_EQ(started, step.decision != nullptr && std::string(step.decision) == "Maybe start local connection.");
    EXPECT_TRUE(Logged("Device '" + step.devid + "' became '" + (step.locked ? "Locked" : "Unlocked") + "'"));
  }
  // The same status again changes and reports nothing.
  OnLoop(session, [&] { session->ControlUpdatesDeviceStatusEx(multiId, true, false, erin_.user->IsDeviceMulti(multiId)); });
  Settle(session);
  EXPECT_EQ(ReportCount(), nth);
}

// A device that is not attached keeps its new status unreported; listing
// and unlisting are stored.
TEST_F(SessionDeviceSettingsTest, StatusOfADeviceNotAttachedIsStoredOnly) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  const std::string devid = MakeDevice(7, "Away")->GetDevId();
  const size_t before = ReportCount();
  OnLoop(session, [&] { EXPECT_TRUE(session->ControlUpdatesDeviceStatusEx(devid, false, true, false)); });
  EXPECT_FALSE(erin_.user->IsDeviceLocked(devid));
  EXPECT_TRUE(erin_.user->IsDeviceShared(devid));
  EXPECT_FALSE(erin_.user->IsDeviceMulti(devid));
  EXPECT_TRUE(Logged("Device '" + devid + "' became 'Listed'"));
  OnLoop(session, [&] { EXPECT_TRUE(session->ControlUpdatesDeviceStatusEx(devid, false, false, false)); });
  EXPECT_FALSE(erin_.user->IsDeviceShared(devid));
  EXPECT_TRUE(Logged("Device '" + devid + "' became 'Unlisted'"));
  Settle(session);
  EXPECT_EQ(ReportCount(), before);
}

// The description of a locked attached device is stored but not reported.
// Its disconnect time-out goes to the report, whose short form leaves a
// locked device out, so the master hears nothing either. Unlocked, both are
// reported. An unchanged value is refused.
TEST_F(SessionDeviceSettingsTest, DescriptionAndTimeoutReports) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  auto device = MakeDevice(3, "Scanner");
  const std::string devid = device->GetDevId();
  session->UpdateDevices(Devices{{devid, device}});
  ASSERT_TRUE(erin_.user->IsDeviceLocked(devid));
  const size_t before = ReportCount();

  bool changed = false;
  OnLoop(session, [&] { changed = session->ControlUpdatesDeviceDescription(devid, "front desk"); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(erin_.user->GetDeviceDescription(devid), "front desk");
  EXPECT_TRUE(Logged("Description of device '" + devid + "' changed from '' to 'front desk'"));
  OnLoop(session, [&] { changed = session->ControlUpdatesDeviceDescription(devid, "front desk"); });
  EXPECT_FALSE(changed);
  EXPECT_TRUE(Logged("Description of device '" + devid + "' was not updated."));
  const size_t emptyReports = LogCapture::Get().Find("no connection to Master or empty delta").size();
  OnLoop(session, [&] { changed = session->ControlUpdatesDisconnectTimeout(devid, 45); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(erin_.user->GetDisconnectTimeout(devid), 45);
  EXPECT_EQ(LogCapture::Get().Find("no connection to Master or empty delta").size(), emptyReports + 1);
  OnLoop(session, [&] { changed = session->ControlUpdatesDisconnectTimeout(devid, 45); });
  EXPECT_FALSE(changed);
  EXPECT_TRUE(Logged("Status of device '" + devid + "' was not changed."));
  Settle(session);
  EXPECT_EQ(ReportCount(), before);

  // Unlocked: reported with both values, then with each change.
  OnLoop(session, [&] { session->ControlUpdatesDeviceStatusEx(devid, false, false, erin_.user->IsDeviceMulti(devid)); });
  Json::Value devs = DeviceReport(before + 1);
  EXPECT_EQ(devs[devid]["info"]["nick"].asString(), "front desk");
  EXPECT_EQ(devs[devid]["info"]["timeout"].asInt(), 45);
  OnLoop(session, [&] { changed = session->ControlUpdatesDeviceDescription(devid, "back office"); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(DeviceReport(before + 2)[devid]["info"]["nick"].asString(), "back office");
  OnLoop(session, [&] { changed = session->ControlUpdatesDisconnectTimeout(devid, 0); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(DeviceReport(before + 3)[devid]["info"]["timeout"].asInt(), 0);
}

// Virtual COM port names: a name another port this computer uses holds is
// refused with 16, the name the port already has answers 0 without saving,
// also while this computer uses that port; an empty name falls back to the
// port's own name.
TEST_F(SessionDeviceSettingsTest, ComportNamesAgainstThePortsInUse) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  const std::string peer = "100999";
  const std::string modem = "COM/ttyS0";
  const std::string scale = "COM/ttyS1";
  erin_.user->SetComPortName(modem, peer, "Modem");
  erin_.user->SetComPortName(scale, peer, "Scale");
  erin_.user->Save();
  // This computer uses both ports now; another node uses a third one.
  AddConnection(session, "2001", erin_.nid, peer, modem);
  AddConnection(session, "2002", erin_.nid, peer, scale);
  AddConnection(session, "2003", peer, erin_.nid, "COM/ttyS9");
  if (HasFatalFailure()) return;

  struct Case {
    const char* what;
    std::string devid;
    std::string name;
    int answer;
    std::string stored;  // the scale's stored name afterwards
  };
  const Case cases[] = {
      {"another used port's name", scale, "Modem", 16, "Scale"},
      {"its own name while in use", scale, "Scale", 0, "Scale"},
      {"a free name", scale, "Weigher", 0, "Weigher"},
      {"the name it now has", scale, "Weigher", 0, "Weigher"},
      {"empty: its own port name", scale, "", 0, "ttyS1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t saved = LogCapture::Get().Find("COM port '" + scale + "' on node '" + peer + "' became").size();
    int answer = -1;
    OnLoop(session, [&] { answer = session->ControlUpdatesComportVirtualName(c.devid, peer, c.name); });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(erin_.user->GetComPortName(scale, peer), c.stored);
    const bool renamed = LogCapture::Get().Find("COM port '" + scale + "' on node '" + peer + "' became").size() > saved;
    const bool expectRename = c.answer == 0 && std::string(c.what) != "its own name while in use" &&
                              std::string(c.what) != "the name it now has";
    EXPECT_EQ(renamed, expectRename);
  }
  EXPECT_EQ(erin_.user->GetComPortName(modem, peer), "Modem");
}

// Compression: only "no", "lz4" and "zlib" of a known connection; the
// reconnection of a connection's device is disabled only for a device this
// node uses.
TEST_F(SessionDeviceSettingsTest, ConnectionParametersAndReconnectSwitches) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  const std::string peer = "100999";
  AddConnection(session, "2101", erin_.nid, peer, "COM/ttyS0");
  AddConnection(session, "2102", peer, erin_.nid, "COM/ttyS1");
  if (HasFatalFailure()) return;

  bool result = true;
  OnLoop(session, [&] { result = session->ControlUpdatesConnectionParameters("2101", "fast"); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(Logged("Parameter 'compress' is invalid: 'fast'"));
  OnLoop(session, [&] { result = session->ControlUpdatesConnectionParameters("9999", "zlib"); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(Logged("Unable to find connection #9999"));

  // A known connection: changed, remembered and reported.
  OnLoop(session, [&] { session->ControlUpdatesConnectionParameters("2101", "zlib"); });
  EXPECT_TRUE(Logged("Compression of connection #2101 will be changed to: zlib"));
  EXPECT_TRUE(Logged("Sending connection diff to Master (id 2101, zip 'zlib')"));

  // Through a connection this node serves: nothing is disabled.
  OnLoop(session, [&] { result = session->ControlDisablesConnectionReconnect("2102"); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(Logged("Disable auto-reconnect to device 'COM/ttyS1'"));
  // Through a connection this node uses: its device's reconnection ends.
  OnLoop(session, [&] { result = session->ControlDisablesConnectionReconnect("2101"); });
  EXPECT_TRUE(result);
  EXPECT_TRUE(Logged("Disable auto-reconnect to device 'COM/ttyS0' at node #" + peer));
  OnLoop(session, [&] { result = session->ControlDisablesConnectionReconnect("9999"); });
  EXPECT_FALSE(result);

  // By device: always done, whether or not anything was remembered.
  OnLoop(session, [&] { result = session->ControlDisablesDeviceReconnect("USB/1234:0042", peer); });
  EXPECT_TRUE(result);
  EXPECT_TRUE(Logged("Disable auto-reconnect to device 'USB/1234:0042' at node #" + peer));
  EXPECT_TRUE(Logged("Disabled auto reconnect of device 'USB/1234:0042' at node #" + peer));

  // Enabling needs the node table to know the device, and a connection to it.
  OnLoop(session, [&] { result = session->ControlEnablesDeviceReconnect("COM/ttyS0", peer, "lz4"); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(Logged("Unable to get information about device 'COM/ttyS0' at node #" + peer));
  OnLoop(session, [&] {
    std::map<std::string, Json::Value> changed;
    ASSERT_TRUE(session->Nodes().UpdateNode(
        peer, "", ParseJson(R"({"st": "onl", "devs": {"COM/ttyS5": {"st": "onl", "info": {"kind": "ser"}}}})"),
        changed));
  });
  OnLoop(session, [&] { result = session->ControlEnablesDeviceReconnect("COM/ttyS5", peer, "lz4"); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(Logged("There is no connection established with device 'COM/ttyS5'"));
}

// The master server accepts a "connect_remote_dev" before it has brokered
// the connection: a client's request for automatic reconnection is kept
// until the node table reports this node's connection to the device shared,
// and then the device is remembered with the connection's master
// information. Disabling the device's reconnection before that drops the
// request.
TEST_F(SessionDeviceSettingsTest, ReconnectRequestedBeforeTheConnectionIsTakenWhenShared) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  const std::string peer = "100999";
  OnLoop(session, [&] {
    std::map<std::string, Json::Value> changed;
    ASSERT_TRUE(session->Nodes().UpdateNode(peer, "",
                                            ParseJson(R"({"st": "onl", "devs": {
                                                "COM/ttyS5": {"st": "onl", "info": {"kind": "ser", "name": "five"}},
                                                "COM/ttyS6": {"st": "onl", "info": {"kind": "ser"}}}})"),
                                            changed));
  });
  auto remembered = [&](const std::string& devid) {
    Json::Value all;
    erin_.user->PendingConnection_GetAll(all);
    return all.isObject() && all[peer].isObject() && all[peer].isMember(devid);
  };
  auto report = [&](const std::string& cid, const std::string& devid, const std::string& st) {
    OnLoop(session, [&] { session->NodesManagerUpdatedConnectionStatus(cid, peer, devid, st, false); });
  };
  auto share = [&](const std::string& cid, const std::string& devid) {
    AddConnection(session, cid, erin_.nid, peer, devid);
    Json::Value info;
    info["nid_server"] = peer;
    info["nid_client"] = erin_.nid;
    info["devid"] = devid;
    info["link"] = "direct";
    info["zip"] = "zlib";
    info["keepdev"] = true;
    info["st"] = "shared";
    ASSERT_TRUE(session->Connections().SetMasterInfo(cid, info));
    report(cid, devid, "shared");
  };

  bool result = true;
  OnLoop(session, [&] { result = session->ControlEnablesDeviceReconnect("COM/ttyS5", peer, "lz4"); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(Logged("Auto-reconnect of device 'COM/ttyS5' at node #" + peer +
                     " will be enabled once its connection is shared"));
  EXPECT_FALSE(Logged("There is no connection established with device 'COM/ttyS5'"));
  // Still brokered, or another node's connection: nothing yet.
  report("2201", "COM/ttyS5", "connecting");
  AddConnection(session, "2202", peer, erin_.nid, "COM/ttyS5");
  report("2202", "COM/ttyS5", "shared");
  EXPECT_FALSE(remembered("COM/ttyS5"));
  // This node's connection, shared: remembered with its master information.
  ASSERT_NO_FATAL_FAILURE(share("2201", "COM/ttyS5"));
  EXPECT_TRUE(remembered("COM/ttyS5"));
  EXPECT_TRUE(Logged("Enabled auto-reconnect of device 'COM/ttyS5' at node #" + peer));
  Json::Value all;
  erin_.user->PendingConnection_GetAll(all);
  const Json::Value& params = all[peer]["COM/ttyS5"];
  EXPECT_EQ(params["conn_params"]["zip"].asString(), "zlib");
  EXPECT_TRUE(params["conn_params"]["keepdev"].asBool());
  EXPECT_EQ(params["dev_info"]["name"].asString(), "five");

  // Asked for, then disabled before the connection was shared: not
  // remembered.
  OnLoop(session, [&] { session->ControlEnablesDeviceReconnect("COM/ttyS6", peer, "lz4"); });
  OnLoop(session, [&] { session->ControlDisablesDeviceReconnect("COM/ttyS6", peer); });
  ASSERT_NO_FATAL_FAILURE(share("2203", "COM/ttyS6"));
  EXPECT_FALSE(remembered("COM/ttyS6"));
}

// Control clients see a device remembered for automatic reconnection as the
// node table gives it while its node offers it (connected or not), and
// "off" and shared, with its remembered description, while its node does
// not (gone from the node, or no longer "onl").
TEST_F(SessionDeviceSettingsTest, RememberedDeviceListedOffOnlyWhileItsNodeLacksIt) {
  const std::string peer = "100999";
  // Remembered before this session: a port the node still offers, one it
  // no longer has.
  erin_.user->PendingConnection_Create(peer, "COM/ttyS7", ParseJson(R"({"kind": "ser", "name": "seven, saved"})"),
                                       ParseJson(R"({"zip": "lz4"})"));
  erin_.user->PendingConnection_Create(peer, "COM/ttyS8", ParseJson(R"({"kind": "ser", "name": "eight, saved"})"),
                                       ParseJson(R"({"zip": "lz4"})"));
  erin_.user->Save();
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  auto update = [&](const char* devs) {
    OnLoop(session, [&] {
      std::map<std::string, Json::Value> changed;
      ASSERT_TRUE(session->Nodes().UpdateNode(
          peer, "", ParseJson(std::string(R"({"st": "onl", "name": "bench", "devs": )") + devs + "}"), changed));
    });
  };
  update(R"({"COM/ttyS5": {"st": "onl", "info": {"kind": "ser", "name": "five"}},
             "COM/ttyS7": {"st": "onl", "info": {"kind": "ser", "name": "seven"}}})");
  // This node's connection to ttyS5, shared, with reconnection asked for.
  AddConnection(session, "2301", erin_.nid, peer, "COM/ttyS5");
  Json::Value info;
  info["nid_server"] = peer;
  info["nid_client"] = erin_.nid;
  info["devid"] = "COM/ttyS5";
  info["link"] = "direct";
  info["zip"] = "lz4";
  info["st"] = "shared";
  ASSERT_TRUE(session->Connections().SetMasterInfo("2301", info));
  bool enabled = false;
  OnLoop(session, [&] { enabled = session->ControlEnablesDeviceReconnect("COM/ttyS5", peer, "lz4"); });
  ASSERT_TRUE(enabled);
  OnLoop(session, [&] {
    ASSERT_TRUE(session->Nodes().UpdateConnections(ParseJson(R"({"conns": {"2301": {"nid_server": ")" + peer +
                                                             R"(", "nid_client": ")" + erin_.nid +
                                                             R"(", "devid": "COM/ttyS5", "st": "shared"}}})")));
  });

  auto listed = [&] {
    Json::Value node;
    bool known = false;
    OnLoop(session, [&] { known = session->ControlWantsNodeInfo(peer, node); });
    EXPECT_TRUE(known);
    return node["devs"];
  };
  const Json::Value shown = ParseJson(R"({"st": "shared"})");
  {
    const Json::Value devs = listed();
    // Connected: the node table's entry with its connection.
    EXPECT_EQ(devs["COM/ttyS5"]["st"].asString(), "onl") << devs;
    EXPECT_EQ(devs["COM/ttyS5"]["info"]["name"].asString(), "five") << devs;
    ASSERT_EQ(devs["COM/ttyS5"]["conns"].size(), 1u) << devs;
    EXPECT_EQ(devs["COM/ttyS5"]["conns"][0]["cid"].asString(), "2301") << devs;
    // Offered, not connected: the node table's entry.
    EXPECT_EQ(Text(devs["COM/ttyS7"]), Text(ParseJson(R"({"st": "onl", "info": {"kind": "ser", "name": "seven"}})")));
    // Gone from the node: off and shared.
    EXPECT_EQ(Text(devs["COM/ttyS8"]), Text(ParseJson(R"({"st": "off", "info": {"kind": "ser", "name": "eight, saved"},
                                                          "conns": [{"st": "shared"}]})")));
  }

  // ttyS7 goes off on its node: now it is listed off and shared too, with
  // its remembered description.
  update(R"({"COM/ttyS5": {"st": "onl"}, "COM/ttyS7": {"st": "off"}})");
  {
    const Json::Value devs = listed();
    EXPECT_EQ(devs["COM/ttyS5"]["st"].asString(), "onl") << devs;
    EXPECT_EQ(Text(devs["COM/ttyS7"]), Text(ParseJson(R"({"st": "off", "info": {"kind": "ser", "name": "seven, saved"},
                                                          "conns": [{"st": "shared"}]})")));
    EXPECT_EQ(devs["COM/ttyS8"]["st"].asString(), "off") << devs;
  }
}

}  // namespace
}  // namespace nexalis::Testing
