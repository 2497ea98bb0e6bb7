// The device-connection table with USB transports that record what the table
// asks of them and report back when the test says so, and a session double
// that records what the table reports.
#include "daemon/connections/DeviceConnections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/io/Socket.h"
#include "tests/support/FakeUsbTransport.h"
#include "tests/support/LogLines.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis::Testing {
namespace {

using Table = Session::DeviceConnections;

// The session double gives this as its own node id. Parameters names it as the client, so kPeer is
// the peer of a row unless a test changes the roles.
const char* const kMe = "100001";
const char* const kPeer = "100002";
const char* const kDevid = "USB/VID_1234&PID_5678&REV_0100&SN_7";
// 16 bytes in Base64: the key a row gets is these bytes and 8 zero bytes.
const char* const kKey = "q83vEjRWeJq83vEjRWeJqw==";

// A byte-stream socket of a chosen kind that never carries anything.
class IdleSocket : public IO::Socket {
 public:
  // The type is what matters to the table: a link that is not TLS needs a symmetric key.
  explicit IdleSocket(int type) : type_(type) { SetDescription(type == kTypeTLS ? "tls-link" : "plain-link"); }
  // Reports zero bytes together with an error code; the error pointer may be null.
  int Read(void*, size_t, int* error) override {
    if (error) *error = 54;
    return 0;
  }
  // Claims to have taken the full length, so a sender sees no short write.
  int Write(const void*, size_t length, int*) override { return static_cast<int>(length); }
  bool IsOpen() override { return true; }
  void Close() override {}
  int GetType() override { return type_; }

 private:
  int type_;
};

// Hands out null proxies. That is enough here, as the tests look at which start call reaches the
// fake transport, not at device traffic.
class FakeUsbDevice : public USB::Device {
 public:
  USB::DeviceProxy::Ptr CreateDeviceProxy() override { return nullptr; }
  USB::HubProxy::Ptr CreateHubProxy() override { return nullptr; }
};

// Derives from BaseDevice and not from USB::Device, which sends StartDeviceServer down its
// serial-port branch; the transport then records "com_server" instead of "server:<n>".
class FakeSerialDevice : public BaseDevice {
 public:
  std::string GetDevId() const override { return "COM/1"; }
  bool SetDevId(const std::string&) override { return false; }
  bool IsInputDevice() const override { return false; }
  std::string GetIdSuffix() const override { return {}; }
};

// The session's side, recording every report.
class Session_ : public Table::Delegate {
 public:
  // The loop runs from construction, because the table posts its enumeration requests to it.
  Session_() : loop_(Core::WorkLoop::Create("session:test")) { loop_->Launch(1); }
  // The session is a member of the fixture and a table is a local of the test body, so the table
  // is gone before the loop ends here.
  ~Session_() override { loop_->Terminate(true); }

  // Guards reports, comports, lastCommand and lastDuration, since callbacks can come from a
  // transport's thread as well as from the test's own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  std::map<std::string, std::string> comports;  // devid -> name
  // What DeviceConnectionWantsReconnect answers; false plays a master link that is down.
  bool reconnectSent = true;
  int rule = 1;
  // Atomic because the count rises on the session loop and is read on the test's thread.
  std::atomic<int> enumerations{0};
  // Starts at -1, so a missing termination report differs from a duration of 0 seconds.
  time_t lastDuration = -1;
  Json::Value lastCommand;

  // Stores a callback as one line of text with its arguments joined by colons: a launch of 1001
  // with status 0 becomes "launched:1001:0". Has and CountOf compare whole lines, so a test has to
  // spell out each part.
  void Report(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(what);
    changed.notify_all();
  }
  bool Has(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(reports.begin(), reports.end(), what) != reports.end();
  }
  size_t CountOf(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(reports.begin(), reports.end(), what));
  }
  // Runs an empty task on the session loop and waits for it, so that work posted earlier is done
  // before a test reads enumerations.
  void Settle() {
    loop_->PerformSync([] {});
  }

  Session::InfoRecord GetSessionInfo() override { return {}; }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return nullptr; }
  std::string GetNodeId() override { return kMe; }
  std::string GetSessionName() override { return "test"; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }

  void DeviceConnectionParametersUpdated(const std::string& cid, const std::string& nidServer, const std::string& devid,
                                         const Json::Value& update) override {
    Report("updated:" + cid + ":" + nidServer + ":" + devid + ":" + update["zip"].asString());
  }
  void DeviceConnectionWasLaunched(const std::string& cid, const Json::Value& command, int status) override {
    {
      // The block ends before Report is called, because Report locks the same mutex, which is not
      // recursive.
      std::lock_guard<std::mutex> lock(mutex);
      lastCommand = command;
    }
    Report("launched:" + cid + ":" + std::to_string(status));
  }
  void DeviceConnectionWasTerminated(const std::string& cid, const std::string& devid, const std::string& nidServer,
                                     const std::string& phase, int error, time_t seconds) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lastDuration = seconds;
    }
    Report("terminated:" + cid + ":" + devid + ":" + nidServer + ":" + phase + ":" + std::to_string(error));
  }
  void DeviceConnectionIsReconnecting(const std::string& cid) override { Report("reconnecting:" + cid); }
  void DeviceConnectionWantsDisconnect(const std::string& cid) override { Report("disconnect:" + cid); }
  bool DeviceConnectionWantsComportName(const std::string& devid, const std::string&, std::string& name) override {
    // A device id that is not in the map has no port name, and the false result tells the table
    // so.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = comports.find(devid);
    if (found == comports.end()) return false;
    name = found->second;
    return true;
  }
  bool DeviceConnectionWantsReconnect(const std::string& cid) override {
    // The request is recorded before the answer is given, so a refused one counts too.
    // ReconnectRequests relies on this in its totals.
    Report("reconnect_dev:" + cid);
    return reconnectSent;
  }
  // The table hands this number to the transport, where the start test reads it back as multiconn.
  int DeviceConnectionFindsMulticonnRule(const BaseDevice::Ptr&) override { return rule; }

 private:
  Core::WorkLoop::Ptr loop_;
};

class DeviceConnectionsTest : public ::testing::Test {
 protected:
  // The log capture is shared by the whole process, so it is emptied to keep lines of an earlier
  // test from satisfying a Logged check.
  void SetUp() override { LogCapture::Get().Clear(); }

  // Replaces the table's outside dependencies: transports become recording fakes, enumeration
  // becomes a counter and the clock a number the test moves. The lambdas capture the fixture, so a
  // table made with these options must not outlive it.
  Table::Options Options() {
    Table::Options options;
    options.makeTransport = [this](uint32_t number, int compression, bool keepDevice, IO::Transport::Ptr io,
                                   USB::Transport::Delegate& delegate, Core::WorkLoop::Ptr) -> USB::Transport::Ptr {
      auto transport = std::make_shared<FakeTransport>();
      transport->number = number;
      transport->compression = compression;
      transport->keepDevice = keepDevice;
      transport->io = io;
      // Like the parcel transport, it ends (at once here) when told to.
      USB::Transport::Delegate* sink = &delegate;
      transport->onTerminate = [this, number, sink] {
        // The flag is read when Terminate is called, not when the transport is made, so a test can
        // switch the behaviour for existing rows. The report runs inside Terminate, on the
        // caller's thread, and so takes the row away before Close returns.
        if (endOnTerminate_) sink->UTTerminated(number, false, 0);
      };
      // Keeps the transport and its delegate under the connection number, so that a test can
      // inspect the one and call the other.
      std::lock_guard<std::mutex> lock(mutex_);
      transports_[number] = transport;
      delegates_[number] = &delegate;
      return transport;
    };
    options.enumerateDevices = [this] { ++session_.enumerations; };
    // Read at each call, so adding to clock_ ages the rows that already exist.
    options.clockMs = [this] { return clock_.load(); };
    // Short limits keep the stuck-transport test quick, yet leave room for an end that comes 150
    // ms late.
    options.terminateWaitMs = 300;
    options.terminatePollMs = 50;
    return options;
  }

  // The launch is checked with EXPECT_TRUE because ASSERT macros need a function that returns
  // void.
  std::unique_ptr<Table> Launched() {
    auto table = std::make_unique<Table>(Options());
    EXPECT_TRUE(table->Launch(&session_));
    return table;
  }

  // TLS is the default so that a test may leave out the key; the refusal cases pass other types.
  static IO::Transport::Ptr Link(int type = IO::Socket::kTypeTLS) {
    return IO::Transport::Create(std::make_shared<IdleSocket>(type));
  }

  // Builds a complete parameter set with this node as the client. The phase is "1", which
  // reappears in the termination reports until a start replaces it.
  static Json::Value Parameters(const std::string& cid, const std::string& zip = "lz4", bool keepdev = true) {
    Json::Value parameters;
    parameters["cid"] = cid;
    parameters["devid"] = kDevid;
    parameters["nid_client"] = kMe;
    parameters["nid_server"] = kPeer;
    parameters["phase"] = "1";
    // An empty zip leaves the member out altogether, which is how the case without a compression
    // is made.
    if (!zip.empty()) parameters["zip"] = zip;
    parameters["restore"] = false;
    parameters["keepdev"] = keepdev;
    parameters["symmetric_key"] = kKey;
    parameters["link"] = "direct";
    return parameters;
  }

  // What the master reports of a connection to kPeer's kDevid in `state`.
  static Json::Value MasterInfo(const std::string& state) {
    Json::Value info;
    info["nid_server"] = kPeer;
    info["nid_client"] = kMe;
    info["devid"] = kDevid;
    info["link"] = "direct";
    info["zip"] = "lz4";
    info["st"] = state;
    return info;
  }

  // A number the factory has not seen yields a null pointer, because operator[] adds an empty
  // entry.
  std::shared_ptr<FakeTransport> Transport(uint32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    return transports_[number];
  }
  // The number must belong to a transport that the factory has made, as the stored pointer is
  // dereferenced. The object behind it is the table's sink, not the table.
  USB::Transport::Delegate& DelegateOf(uint32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *delegates_[number];
  }

  Session_ session_;
  // While true, telling a transport to terminate ends it within the same call. While false, the
  // row stays in its closing state until the test reports UTTerminated.
  std::atomic<bool> endOnTerminate_{true};
  // Stands still unless a test adds to it, which makes durations exact.
  std::atomic<int64_t> clock_{1000000};
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<FakeTransport>> transports_;
  std::map<uint32_t, USB::Transport::Delegate*> delegates_;
};

// ---- Add -------------------------------------------------------------------------------

TEST_F(DeviceConnectionsTest, AddMakesTheTransportFromTheParameters) {
  auto table = Launched();
  // The expected mapping is lz4 to 2 and zlib to 1, while "no" and a missing member both give 0.
  // The keep-device flag varies along with it to show that the two are passed on separately.
  struct Case {
    std::string cid;
    std::string zip;
    bool keepdev;
    int compression;
  } cases[] = {{"1001", "lz4", true, 2}, {"1002", "zlib", false, 1}, {"1003", "no", true, 0}, {"1004", "", false, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(table->Add(c.cid, Parameters(c.cid, c.zip, c.keepdev), Link())) << c.cid;
    auto transport = Transport(static_cast<uint32_t>(std::stoul(c.cid)));
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->compression, c.compression) << c.cid;
    EXPECT_EQ(transport->keepDevice, c.keepdev) << c.cid;
    // 16 decoded bytes, then zeros up to the text's 24 characters.
    const std::string expected =
        std::string("\xab\xcd\xef\x12\x34\x56\x78\x9a\xbc\xde\xf1\x23\x45\x67\x89\xab", 16) + std::string(8, '\0');
    EXPECT_EQ(transport->key, expected) << c.cid;
    // Nothing flows before a start.
    EXPECT_EQ(transport->CountOf("client:0") + transport->CountOf("server:0"), 0u);
  }
  // The peer is the side that is not this node: kMe is the client here, so the server is returned.
  EXPECT_EQ(table->GetConnectionPeerNode("1001"), kPeer);
  EXPECT_EQ(table->GetConnectionIds(), (Table::ConnectionIds{"1001", "1002", "1003", "1004"}));
  EXPECT_TRUE(Logged("Connection #1001 was registered"));
}

TEST_F(DeviceConnectionsTest, AddRefusals) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  struct Case {
    std::string what;
    std::string cid;
    Json::Value parameters;
    int linkType;
    std::string logged;
  };
  // Each altered set below differs from a good one in the key alone, so a refusal can be put down
  // to it.
  Json::Value badKey = Parameters("2001");
  badKey["symmetric_key"] = "!!not-base64!!";
  Json::Value numberKey = Parameters("2002");
  numberKey["symmetric_key"] = 12345;
  Json::Value noKey = Parameters("2003");
  noKey.removeMember("symmetric_key");
  Json::Value emptyKey = Parameters("2004");
  emptyKey["symmetric_key"] = "";
  // Ids have to be canonical because the callbacks rebuild them with std::to_string: number 7
  // becomes "7", so a row stored as "007" would not be found again. 4294967296 is one more than a
  // uint32_t can hold. An undecodable key is refused even over TLS, while a missing or empty one
  // matters just without TLS.
  const Case cases[] = {
      {"duplicate", "1001", Parameters("1001"), IO::Socket::kTypeTLS, "Device connection #1001 already registered"},
      {"leading zero", "007", Parameters("007"), IO::Socket::kTypeTLS, "Connection id '007' is not a decimal number"},
      {"sign", "-7", Parameters("-7"), IO::Socket::kTypeTLS, "Connection id '-7' is not a decimal number"},
      {"too large", "4294967296", Parameters("4294967296"), IO::Socket::kTypeTLS, "is not a decimal number"},
      {"not digits", "12a", Parameters("12a"), IO::Socket::kTypeTLS, "is not a decimal number"},
      {"key not base64", "2001", badKey, IO::Socket::kTypeTLS,
       "Unable to base64-decode 'symmetric_key' of connection #2001 (14 characters); refused"},
      {"key not text", "2002", numberKey, IO::Socket::kTypeTLS,
       "Unable to base64-decode 'symmetric_key' of connection #2002"},
      {"no TLS, no key", "2003", noKey, IO::Socket::kTypeUDT, "Connection #2003 runs over a link without TLS"},
      {"no TLS, empty key", "2004", emptyKey, IO::Socket::kTypeRDP, "Connection #2004 runs over a link without TLS"},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the expected line must come from this very Add.
    LogCapture::Get().Clear();
    EXPECT_FALSE(table->Add(c.cid, c.parameters, Link(c.linkType))) << c.what;
    EXPECT_TRUE(Logged(c.logged)) << c.what;
    // A key is never logged.
    EXPECT_FALSE(Logged("!!not-base64!!")) << c.what;
  }
  // None of the refused calls left a row behind, and the duplicate did not push out the first one.
  EXPECT_EQ(table->GetConnectionIds(), Table::ConnectionIds{"1001"});
  // The old row is kept, and the largest number is a canonical cid.
  EXPECT_TRUE(table->IsConnectionActive("1001"));
  // 4294967295 is the largest uint32_t, one below the refused value.
  EXPECT_TRUE(table->Add("4294967295", Parameters("4294967295"), Link()));
  // A link without TLS is fine when the connection is enciphered.
  EXPECT_TRUE(table->Add("3001", Parameters("3001"), Link(IO::Socket::kTypeUDT)));
  // A link with TLS needs no key.
  EXPECT_TRUE(table->Add("3002", noKey, Link(IO::Socket::kTypeTLS)));

  // Not launched, so Add is turned away although its parameters are good.
  Table dead(Options());
  EXPECT_FALSE(dead.Add("5001", Parameters("5001"), Link()));
  EXPECT_TRUE(Logged("DeviceConnections is dead."));
}

// ---- Starts --------------------------------------------------------------------------------

TEST_F(DeviceConnectionsTest, StartDeviceServerLaunchesUsbDevicesOnly) {
  auto table = Launched();
  Json::Value command;
  command["cmd"] = "conn_share";
  command["tag"] = "m2-10";
  // Asked before Add, so there is no row yet.
  EXPECT_EQ(table->StartDeviceServer("1001", "2", std::make_shared<FakeUsbDevice>(), 30, command),
            Table::kNotRegistered);
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  ASSERT_TRUE(table->Add("1002", Parameters("1002"), Link()));
  session_.rule = 1;
  EXPECT_EQ(table->StartDeviceServer("1001", "2", std::make_shared<FakeUsbDevice>(), 30, command), Table::kStarted);
  // The 30 given to StartDeviceServer arrives at the transport unchanged.
  EXPECT_EQ(Transport(1001)->CountOf("server:30"), 1u);
  EXPECT_EQ(Transport(1001)->multiconn, 1);
  Json::Value info;
  ASSERT_TRUE(table->GetConnectionInfo("1001", info));
  // The row was added with phase "1"; a successful start has replaced it with its own argument.
  EXPECT_EQ(info["phase"].asString(), "2");
  // The watcher is asked to enumerate again, on the session loop.
  session_.Settle();
  EXPECT_EQ(session_.enumerations, 1);
  // A serial-port device is refused by the USB transport.
  EXPECT_EQ(table->StartDeviceServer("1002", "2", std::make_shared<FakeSerialDevice>(), 30, command), Table::kRefused);
  EXPECT_EQ(Transport(1002)->CountOf("com_server"), 1u);
  // Makes the fake turn starts down, which shows that a transport's refusal of a proper USB device
  // also comes back as kRefused.
  Transport(1002)->accept = false;
  EXPECT_EQ(table->StartDeviceServer("1002", "2", std::make_shared<FakeUsbDevice>(), 30, command), Table::kRefused);
  // The stored command comes back with the launch report.
  table->UTLaunched(1001, true, 0);
  EXPECT_TRUE(session_.Has("launched:1001:0"));
  // The tag shows that the command given at the start was stored in the row and copied into the
  // report by UTLaunched.
  EXPECT_EQ(session_.lastCommand["tag"].asString(), "m2-10");
  table->Terminate();
  // Row 1001 is gone as well by now, yet the answer is kTerminated and not kNotRegistered: the
  // state of the table counts before the lookup.
  EXPECT_EQ(table->StartDeviceServer("1001", "3", std::make_shared<FakeUsbDevice>(), 30, command), Table::kTerminated);
}

TEST_F(DeviceConnectionsTest, StartDeviceClientAndSerialPortNames) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  // The row's device has no entry in comports, so it is started as a USB client.
  EXPECT_EQ(table->StartDeviceClient("1001", "1", 60, Json::Value()), Table::kStarted);
  EXPECT_EQ(Transport(1001)->CountOf("client:60"), 1u);
  // Two connections of this node presenting serial ports of one name.
  Json::Value other = Parameters("1002");
  other["devid"] = "COM/2";
  Json::Value third = Parameters("1003");
  third["devid"] = "COM/3";
  ASSERT_TRUE(table->Add("1002", other, Link()));
  ASSERT_TRUE(table->Add("1003", third, Link()));
  {
    std::lock_guard<std::mutex> lock(session_.mutex);
    // Both devices get one name at first. Row 1002 is registered but not started, and that alone
    // makes the name taken for 1003.
    session_.comports["COM/2"] = "tty.one";
    session_.comports["COM/3"] = "tty.one";
  }
  EXPECT_EQ(table->StartDeviceClient("1003", "1", 60, Json::Value()), Table::kBusy);
  {
    std::lock_guard<std::mutex> lock(session_.mutex);
    session_.comports["COM/3"] = "tty.two";
  }
  // With a name of its own the request passes the busy check and reaches the transport, which
  // records it and refuses it as a serial port. The result therefore moves from kBusy to kRefused.
  EXPECT_EQ(table->StartDeviceClient("1003", "1", 60, Json::Value()), Table::kRefused);
  EXPECT_EQ(Transport(1003)->CountOf("com_client:tty.two"), 1u);
  EXPECT_EQ(table->StartDeviceClient("9999", "1", 60, Json::Value()), Table::kNotRegistered);
}

// ---- Callbacks -----------------------------------------------------------------------------

TEST_F(DeviceConnectionsTest, CallbacksOfTheTransport) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  // Through the delegate object the transport was given.
  USB::Transport::Delegate& delegate = DelegateOf(1001);
  Json::Value update;
  update["zip"] = "zlib";
  // One update has two effects to check: the row's stored "zip" changes from lz4 to zlib, and the
  // session is told with the server, device and new value.
  delegate.UTUpdated(1001, update);
  Json::Value info;
  ASSERT_TRUE(table->GetConnectionInfo("1001", info));
  EXPECT_EQ(info["zip"].asString(), "zlib");
  EXPECT_TRUE(session_.Has("updated:1001:" + std::string(kPeer) + ":" + kDevid + ":zlib"));

  delegate.UTClosed(1001, 0);
  // The row is still in the table but closing, so it is missing from the live ids. The launch
  // below clears the flag and brings it back.
  EXPECT_FALSE(table->IsConnectionActive("1001"));
  EXPECT_EQ(table->GetLiveConnectionIds(), Table::ConnectionIds{});
  delegate.UTLaunched(1001, false, 0);
  EXPECT_TRUE(table->IsConnectionActive("1001"));

  // Callbacks for a number without a row change nothing.
  delegate.UTLaunched(7, false, 0);
  delegate.UTClosed(7, 0);
  EXPECT_TRUE(Logged("Peer connection #7 was not registered"));
  // Drops out early for lack of a row, so it asks for no enumeration; the single one counted at
  // the end belongs to connection 1001.
  delegate.UTTerminated(7, false, 0);
  EXPECT_TRUE(Logged("Peer connection #7 is not registered"));
  // Late callbacks of a connection already gone (ended from the other side,
  // or replaced on reconnect) are no error.
  for (const LogCapture::Line& line : LogCapture::Get().Find("Peer connection #7 ")) {
    EXPECT_EQ(line.level, Core::Logging::kInfo) << line.text;
  }

  // A row made 2.9 s earlier reports 2 whole seconds.
  clock_ += 2900;
  delegate.UTTerminated(1001, false, 0);
  EXPECT_TRUE(session_.Has("terminated:1001:" + std::string(kDevid) + ":" + kPeer + ":1:0"));
  // 2900 ms divided by 1000 and rounded down.
  EXPECT_EQ(session_.lastDuration, 2);
  EXPECT_TRUE(table->GetConnectionIds().empty());
  session_.Settle();
  EXPECT_EQ(session_.enumerations, 1);
}

// Ids the master server or a client name that the table has no row for
// (the connection ended, or is not set up here yet) are refused without an
// error line: only a fault of this computer is an error.
TEST_F(DeviceConnectionsTest, IdsWithoutARowAreRefusedWithoutAnError) {
  auto table = Launched();
  Json::Value info;
  Json::Value stats;
  Json::Value master(Json::objectValue);
  // An object with a plausible member, so the refusal below comes from the missing row and not
  // from the type of the argument.
  master["nid_server"] = kPeer;
  EXPECT_FALSE(table->Close("4242"));
  EXPECT_FALSE(table->GetConnectionInfo("4242", info));
  EXPECT_FALSE(table->GetConnectionStats("4242", stats));
  EXPECT_FALSE(table->SetMasterInfo("4242", master));
  EXPECT_FALSE(table->SetCompression("4242", "lz4"));
  // The null device does no harm, since the missing row ends the call first. Any result other than
  // 0 counts as a refusal here.
  EXPECT_NE(table->StartDeviceServer("4242", "srv", nullptr, 0, Json::Value()), 0);
  const std::vector<LogCapture::Line> lines = LogCapture::Get().Find("Peer connection #4242 ");
  // Six calls were made, each of which should log at least one line beginning with this text.
  EXPECT_GE(lines.size(), 6u);
  // A greater level number stands for a less severe line, so information and warnings pass and an
  // error does not.
  for (const LogCapture::Line& line : lines) EXPECT_GT(line.level, Core::Logging::kError) << line.text;
}

TEST_F(DeviceConnectionsTest, CloseStartsTheEndOnceAndTheRowLeavesAtTermination) {
  auto table = Launched();
  // Keeps the row in place after Close, so that the second call meets a row that is already
  // closing.
  endOnTerminate_ = false;
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  EXPECT_TRUE(table->Close("1001"));
  EXPECT_TRUE(table->Close("1001"));
  // Both calls returned true, but the closing flag let just the first reach the transport.
  EXPECT_EQ(Transport(1001)->CountOf("terminate"), 1u);
  EXPECT_EQ(table->GetConnectionIds(), Table::ConnectionIds{"1001"});
  EXPECT_FALSE(table->Close("1002"));
  EXPECT_TRUE(Logged("Peer connection #1002 was not registered"));
  // The end reported by the transport, not Close, is what takes the row out.
  DelegateOf(1001).UTTerminated(1001, false, 0);
  EXPECT_TRUE(table->GetConnectionIds().empty());
}

TEST_F(DeviceConnectionsTest, CancelIncompleteKeepsSharedAndReconnectingRows) {
  auto table = Launched();
  endOnTerminate_ = false;
  const std::map<std::string, std::string> states = {
      {"1001", "shared"}, {"1002", "reconnecting"}, {"1003", "connected"}, {"1004", ""}};
  for (const auto& [cid, state] : states) {
    ASSERT_TRUE(table->Add(cid, Parameters(cid), Link()));
    // Leaves 1004 without any master info, the case in which CancelIncomplete finds no state at
    // all and ends the row.
    if (state.empty()) continue;
    ASSERT_TRUE(table->SetMasterInfo(cid, MasterInfo(state)));
  }
  table->CancelIncomplete();
  EXPECT_EQ(Transport(1001)->CountOf("terminate"), 0u);
  EXPECT_EQ(Transport(1002)->CountOf("terminate"), 0u);
  EXPECT_EQ(Transport(1003)->CountOf("terminate"), 1u);
  EXPECT_EQ(Transport(1004)->CountOf("terminate"), 1u);
  EXPECT_TRUE(Logged("incomplete connection #1003 is closing"));
  // 1003 and 1004 are still registered but closing, so they are not counted as live.
  EXPECT_EQ(table->GetLiveConnectionIds(), (Table::ConnectionIds{"1001", "1002"}));
  // From here on, the two remaining rows end as soon as they are told to. 1003 and 1004 have
  // already had their one Terminate call, so the test reports their end itself.
  endOnTerminate_ = true;
  for (uint32_t number : {1003u, 1004u}) DelegateOf(number).UTTerminated(number, false, 0);
}

TEST_F(DeviceConnectionsTest, TerminateWaitsForTheRowsToEnd) {
  {
    // With no rows the wait loop is not entered, so the log shows a start and an end but no
    // waiting.
    auto table = Launched();
    LogCapture::Get().Clear();
    table->Terminate();
    EXPECT_TRUE(Logged("Terminating..."));
    EXPECT_TRUE(Logged("Terminated."));
    EXPECT_FALSE(Logged("Waiting for Peer Connections to terminate..."));
  }
  auto table = Launched();
  endOnTerminate_ = false;
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  // The transport ends on its own loop a little later.
  std::thread ender;
  // Replaces the factory's handler. The 150 ms delay is longer than one poll of 50 ms and shorter
  // than the limit of 300 ms, so Terminate has to wait but does not give up.
  Transport(1001)->onTerminate = [&] {
    ender = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      DelegateOf(1001).UTTerminated(1001, false, 0);
    });
  };
  LogCapture::Get().Clear();
  table->Terminate();
  // Terminate returns as soon as the row is gone, when the thread may still be on its way out of
  // the callback. The thread must also be joined before its object is destroyed.
  ender.join();
  EXPECT_TRUE(table->GetConnectionIds().empty());
  // The report came through although it was sent during the shutdown, because the delegate is
  // cleared after the wait.
  EXPECT_TRUE(session_.Has("terminated:1001:" + std::string(kDevid) + ":" + kPeer + ":1:0"));
  EXPECT_TRUE(Logged("Waiting for Peer Connections to terminate..."));
  EXPECT_FALSE(Logged("did not terminate"));
  EXPECT_TRUE(Logged("Terminated."));
  EXPECT_FALSE(table->Close("1001"));
}

TEST_F(DeviceConnectionsTest, TerminateGivesUpOnAStuckTransportAndItsLateEndIsHarmless) {
  auto table = Launched();
  endOnTerminate_ = false;
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  // Taken while the table exists; the calls after reset go through this same reference.
  USB::Transport::Delegate& delegate = DelegateOf(1001);
  // Nothing ends the transport, so this takes the full 300 ms and then drops the row.
  table->Terminate();
  EXPECT_TRUE(Logged("1 peer connection(s) did not terminate within 300 ms; removing them"));
  EXPECT_TRUE(table->GetConnectionIds().empty());
  // The transport has not reported its end, so the sink it refers to has to be kept beyond the
  // table.
  table.reset();
  // The transport ends after the table is gone: nothing is reported.
  delegate.UTTerminated(1001, false, 0);
  delegate.UTLaunched(1001, false, 0);
  // Neither the forced removal nor the late end reaches the session, so the count stays at zero.
  EXPECT_EQ(session_.CountOf("terminated:1001:" + std::string(kDevid) + ":" + kPeer + ":1:0"), 0u);
  EXPECT_FALSE(session_.Has("launched:1001:0"));
}

// ---- Keep-device reconnection ------------------------------------------------------------------

TEST_F(DeviceConnectionsTest, ReconnectRequests) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  Json::Value other = Parameters("1002");
  // A different server gives this row another peer, so a retry for one node can be told from a
  // retry for all.
  other["nid_server"] = "100007";
  ASSERT_TRUE(table->Add("1002", other, Link()));
  USB::Transport::Delegate& delegate = DelegateOf(1001);

  EXPECT_TRUE(delegate.UTReconnect(1001));
  EXPECT_TRUE(session_.Has("reconnecting:1001"));
  EXPECT_TRUE(session_.Has("reconnect_dev:1001"));
  EXPECT_TRUE(Logged("Trying to reconnect device connection #1001"));

  // The master link is down: the request still counts; it is retried later.
  session_.reconnectSent = false;
  EXPECT_TRUE(delegate.UTReconnect(1001));
  EXPECT_TRUE(Logged("Failed to reconnect device connection #1001"));
  EXPECT_TRUE(Logged("Probably we lose connection to master server, we will try again later"));

  // Retries go to the rows whose transports wait, of one node or of all.
  session_.reconnectSent = true;
  Transport(1001)->reconnecting = true;
  Transport(1002)->reconnecting = true;
  // Reaches 1002 alone, whose peer is 100007: its count goes from 0 to 1 while 1001 stays at 2.
  // The retry for all nodes then adds one to each, giving 2 and 3.
  table->OnKeepdevReconnectToNode("100007");
  EXPECT_EQ(session_.CountOf("reconnect_dev:1002"), 1u);
  EXPECT_EQ(session_.CountOf("reconnect_dev:1001"), 2u);
  table->OnKeepdevReconnectAgain();
  EXPECT_EQ(session_.CountOf("reconnect_dev:1002"), 2u);
  EXPECT_EQ(session_.CountOf("reconnect_dev:1001"), 3u);
  EXPECT_TRUE(table->IsWaitingReconnect("1001"));

  // A closing row is not reconnected.
  endOnTerminate_ = false;
  // The transport does not end by itself now, so the row is present but closing. UTReconnect must
  // answer false and send nothing, which leaves the count at 3.
  ASSERT_TRUE(table->Close("1001"));
  EXPECT_FALSE(delegate.UTReconnect(1001));
  EXPECT_TRUE(Logged("Unable to reconnect device connection #1001. Probably it was already disconnected"));
  EXPECT_EQ(session_.CountOf("reconnect_dev:1001"), 3u);

  delegate.UTDisconnect(1002);
  EXPECT_TRUE(session_.Has("disconnect:1002"));
  // Goes to the transport of the named row; an id without a row is answered with false.
  EXPECT_TRUE(table->DisableKeepdev("1002"));
  EXPECT_EQ(Transport(1002)->CountOf("disable_reconnect"), 1u);
  EXPECT_FALSE(table->DisableKeepdev("9999"));
  endOnTerminate_ = true;
  // 1001 has had its Terminate call, so its end is reported by hand.
  DelegateOf(1001).UTTerminated(1001, false, 0);
}

TEST_F(DeviceConnectionsTest, NewLinkForAReconnectingRow) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  // The link and the key are good, so the unknown id is the reason for the refusal.
  EXPECT_FALSE(table->SetIoTransport("1002", Link(), kKey));
  EXPECT_TRUE(Logged("Connection #1002 not found"));
  // A key that does not decode is refused, and not logged.
  EXPECT_FALSE(table->SetIoTransport("1001", Link(), "%%%%"));
  EXPECT_TRUE(Logged("can't decode symmetric key (4 characters)"));
  EXPECT_FALSE(Logged("%%%%"));
  // A link without TLS needs the key.
  EXPECT_FALSE(table->SetIoTransport("1001", Link(IO::Socket::kTypeUDT), ""));
  // None of the refused calls handed a link to the transport: the key and the link type are
  // checked before the row is touched.
  EXPECT_EQ(Transport(1001)->CountOf("io"), 0u);
  ASSERT_TRUE(table->SetIoTransport("1001", Link(IO::Socket::kTypeUDT), kKey));
  EXPECT_EQ(Transport(1001)->CountOf("io"), 1u);
  // The key is prepared as in Add: 16 decoded bytes filled with zeros to the 24 characters of the
  // text.
  EXPECT_EQ(Transport(1001)->key.size(), 24u);
  // A new link is also announced to the session as a reconnect.
  EXPECT_TRUE(session_.Has("reconnecting:1001"));
}

// ---- Queries -----------------------------------------------------------------------------------

TEST_F(DeviceConnectionsTest, MasterInfoIsFilteredByType) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  Json::Value info = MasterInfo("shared");
  info["keepdev"] = "true";  // text: dropped, the rest kept
  // A member the table does not know; it is left out without causing a refusal.
  info["extra"] = 1;
  ASSERT_TRUE(table->SetMasterInfo("1001", info));
  Json::Value kept = table->GetMasterInfo("1001");
  EXPECT_FALSE(kept.isMember("keepdev"));
  EXPECT_FALSE(kept.isMember("extra"));
  EXPECT_EQ(kept["st"].asString(), "shared");
  // The numbers are JsonCpp value types: 5 is a boolean, 4 a string.
  EXPECT_TRUE(Logged("Type error while copying member keepdev: expected 5, got 4"));

  Json::Value relay = info;
  relay["link"] = "redirector";  // without "redid"
  // A relayed link needs "redid". Incomplete info is not just refused, it also removes what was
  // stored before, so the row has no master info afterwards.
  EXPECT_FALSE(table->SetMasterInfo("1001", relay));
  EXPECT_TRUE(table->GetMasterInfo("1001").isNull());
  EXPECT_TRUE(Logged("master info is incomplete! discard it."));
  relay["redid"] = "1";
  relay["keepdev"] = true;
  EXPECT_TRUE(table->SetMasterInfo("1001", relay));
  EXPECT_EQ(table->GetMasterInfo("1001")["redid"].asString(), "1");
  Json::Value wrong = info;
  // A wrong type in "zip" refuses the whole info, whereas a wrong "keepdev" was merely dropped:
  // the first is required, the second optional.
  wrong["zip"] = 2;
  EXPECT_FALSE(table->SetMasterInfo("1001", wrong));
  EXPECT_FALSE(table->SetMasterInfo("1001", Json::Value("text")));
  EXPECT_FALSE(table->SetMasterInfo("9999", info));
  EXPECT_TRUE(table->GetMasterInfo("9999").isNull());
}

TEST_F(DeviceConnectionsTest, StatisticsShowTheIdleTimerOnlyAfterTraffic) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  // Byte counts are reported in units of 1024: 2048 becomes 2.0 and 512 becomes 0.5.
  Transport(1001)->received = 2048;
  Transport(1001)->sent = 512;
  Json::Value stats(Json::objectValue);
  ASSERT_TRUE(table->GetConnectionStats("1001", stats));
  EXPECT_DOUBLE_EQ(stats["kbytes_in"].asDouble(), 2.0);
  EXPECT_DOUBLE_EQ(stats["kbytes_out"].asDouble(), 0.5);
  EXPECT_FALSE(stats.isMember("idle_timeout"));
  Transport(1001)->traffic = true;
  Json::Value again(Json::objectValue);
  // The first read after traffic carries the timer with its 300 seconds. The third read has no new
  // traffic before it and leaves the timer out again.
  ASSERT_TRUE(table->GetConnectionStats("1001", again));
  EXPECT_TRUE(again["idle_timeout"]["started"].asBool());
  EXPECT_EQ(again["idle_timeout"]["seconds"].asInt(), 300);
  Json::Value third(Json::objectValue);
  ASSERT_TRUE(table->GetConnectionStats("1001", third));
  EXPECT_FALSE(third.isMember("idle_timeout"));
  Json::Value array(Json::arrayValue);
  // The result is filled in as members, so an array is refused even though the row exists.
  EXPECT_FALSE(table->GetConnectionStats("1001", array));
  EXPECT_TRUE(Logged("JSON type error"));
}

TEST_F(DeviceConnectionsTest, DeviceQueries) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  Json::Value shared = Parameters("1002");
  // Reverses the roles: this node shares the device, so the peer is the client, 100009. Queries
  // for kPeer must then skip this row although the device id is the same.
  shared["nid_client"] = "100009";
  shared["nid_server"] = kMe;
  ASSERT_TRUE(table->Add("1002", shared, Link()));
  Table::ConnectionId cid;
  ASSERT_TRUE(table->FindDeviceConnection(kPeer, kDevid, cid));
  EXPECT_EQ(cid, "1001");
  EXPECT_FALSE(table->FindDeviceConnection(kMe, kDevid, cid));  // this node serves 1002
  EXPECT_EQ(table->GetConnectionPeerNode("1002"), "100009");
  EXPECT_EQ(table->GetDeviceConnectionIds(kPeer, kDevid), Table::ConnectionIds{"1001"});
  Json::Value array(Json::arrayValue);
  ASSERT_TRUE(table->GetDevConnectionsArray(kPeer, kDevid, array));
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(array[0]["cid"].asString(), "1001");
  // The counterpart of the check in the statistics test: this query appends, so it wants an array
  // and refuses an object.
  Json::Value object(Json::objectValue);
  EXPECT_FALSE(table->GetDevConnectionsArray(kPeer, kDevid, object));
  EXPECT_TRUE(Logged("Json array expected"));

  // The node table's device entries with the connection attached.
  Json::Value attributes;
  attributes["name"] = "Dongle";
  std::map<std::string, Json::Value> devices = {{kDevid, attributes}};
  // Gives the row the device's attributes, which come back below as the entry's "name".
  table->UpdateNodeDeviceInfo(kPeer, devices);
  ASSERT_TRUE(table->SetMasterInfo("1001", MasterInfo("shared")));
  // The master info says "shared", yet the entry must show "reconnecting": the transport's own
  // waiting state takes precedence.
  Transport(1001)->reconnecting = true;
  auto infos = table->GetNodeConnectionsInfo(kPeer);
  ASSERT_EQ(infos.size(), 1u);
  const Json::Value& entry = infos[kDevid];
  EXPECT_EQ(entry["name"].asString(), "Dongle");
  ASSERT_EQ(entry["conns"].size(), 1u);
  EXPECT_EQ(entry["conns"][0]["cid"].asString(), "1001");
  EXPECT_EQ(entry["conns"][0]["st"].asString(), "reconnecting");

  EXPECT_TRUE(table->SetCompression("1001", "zlib"));
  EXPECT_EQ(Transport(1001)->CountOf("compression:1"), 1u);
  // An unknown name is accepted and means no compression, so the transport gets 0.
  EXPECT_TRUE(table->SetCompression("1001", "whatever"));
  EXPECT_EQ(Transport(1001)->CountOf("compression:0"), 1u);
  EXPECT_FALSE(table->SetCompression("1003", "lz4"));
  // Addressed by node and device instead of by connection id; the name reaches the transport of
  // the matching row.
  EXPECT_TRUE(table->SetComportName(kPeer, kDevid, "tty.x"));
  EXPECT_EQ(Transport(1001)->CountOf("comport:tty.x"), 1u);
  EXPECT_TRUE(table->GetTransportState("1001"));
  EXPECT_FALSE(table->GetTransportState("1003"));
}

TEST_F(DeviceConnectionsTest, LaunchOnce) {
  Table table(Options());
  EXPECT_TRUE(table.Launch(&session_));
  // The second launch is refused even with the same session, and the table goes on as it was.
  EXPECT_FALSE(table.Launch(&session_));
  EXPECT_TRUE(Logged("Already launched"));
}

// Rows are read on the session loop while transports update them from
// their own loops.
TEST_F(DeviceConnectionsTest, RowsAreSafeAcrossLoops) {
  auto table = Launched();
  ASSERT_TRUE(table->Add("1001", Parameters("1001"), Link()));
  USB::Transport::Delegate& delegate = DelegateOf(1001);
  std::atomic<bool> done{false};
  // Goes through update, close and launch without pause, so the row's parameters and closing flag
  // change while the loop below reads them.
  std::thread writer([&] {
    Json::Value update;
    for (int i = 0; !done; ++i) {
      update["zip"] = i % 2 ? "lz4" : "zlib";
      delegate.UTUpdated(1001, update);
      delegate.UTClosed(1001, 0);
      delegate.UTLaunched(1001, false, 0);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Json::Value info;
    ASSERT_TRUE(table->GetConnectionInfo("1001", info));
    const std::string zip = info["zip"].asString();
    // The row starts with lz4 and the writer alternates between the two names, so any other text
    // would mean a half-written value was read.
    EXPECT_TRUE(zip == "lz4" || zip == "zlib") << zip;
    // Starts with a changing phase write to the row from this side too, so both threads compete
    // for the same parameters.
    table->StartDeviceClient("1001", std::to_string(i), 0, Json::Value());
  }
  // Must come before the join, as the writer runs until it sees the flag.
  done = true;
  writer.join();
}

}  // namespace
}  // namespace nexalis::Testing
