// What the master server learns of this computer's network: the addresses of
// its interfaces with the peer port, the port mapper's external endpoints,
// whether UDP NAT traversal works, as "inf_nod" differences after login and
// whole in the login's "x_node".
//
//   scripted interface monitor --net:info--> session --TLS 127.0.0.1--> test master
//   mapper stand-in (own thread) ---------->    |      (login and "inf_nod" recorded)
//                          probe double (UDP 127.0.0.1) <-- the session's probes
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <json/writer.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/natt/Info.h"
#include "common/natt/InterfaceState.h"
#include "testbed/netns/Netns.h"
#include "testbed/probe/ProbeServer.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

using boost::asio::ip::address_v6;
using boost::asio::ip::make_address;
using Net::Info::Interface;
using Net::Info::Interfaces;
using Net::NATT::MappedEndpoint;
using Net::NATT::MappedEndpoints;

// A schedule so slow that only the refreshes a test asks for happen.
constexpr int64_t kFrozenSecondMs = 100000;

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A golden JSON text with "$P" standing for the peer port, in the writer's
// form.
std::string Golden(std::string text, uint16_t port) {
  const std::string mark = "$P";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return Text(ParseJson(text));
}

uint32_t NetOrder(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

address_v6 Scoped(const char* text, unsigned long scope) {
  address_v6 plain = make_address(text).to_v6();
  return address_v6(plain.to_bytes(), scope);
}

Interface Iface(const std::string& name, const std::string& mac, std::vector<boost::asio::ip::address> addresses) {
  Interface record;
  record.name = name;
  record.mac = mac;
  for (const auto& a : addresses) record.AddAddress(a);
  return record;
}

boost::asio::ip::address V4(const char* text) { return make_address(text); }

// The interface monitor with a configuration the test sets; Publish runs one
// refresh and returns once every client has been handed the list.
class ScriptedMonitor : public Net::Info::Common {
 public:
  ScriptedMonitor() : Common(Options{kFrozenSecondMs}) {}
  ~ScriptedMonitor() override { StopLoop(); }

  // Refreshes are counted; a session reading the configuration for its
  // login (another thread) is not a refresh.
  bool Update(Interfaces& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    out = next_;
    if (GetLoop()->IsInWorkerThread()) ++updates_;
    return true;
  }
  void Shutdown() override { ShutdownCommon(); }

  // The configuration the next refresh reads, without a refresh.
  void Set(const Interfaces& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = list;
  }

  void Publish(const Interfaces& list) {
    int before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      next_ = list;
      before = updates_;
    }
    ScheduleUpdate(0);
    // The refresh has read the list; what is queued after it runs after
    // its notifications.
    while (Updates() == before) std::this_thread::yield();
    GetLoop()->PerformSync([] {});
  }

 private:
  int Updates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  std::mutex mutex_;
  Interfaces next_;
  int updates_ = 0;
};

// The session's network services: the scripted monitor and a probe cache of
// the test's own through the product's wiring, and in place of the port
// mapper a stand-in that records the registration and delivers endpoint
// sets from a thread of its own, with its lock held, as the mapper does.
class TestNetwork : public Session::Network {
 public:
  TestNetwork(std::shared_ptr<Net::Info::Common> monitor, std::shared_ptr<Net::NATT::InterfaceStateCache> states)
      : services_(Session::Network::Create({monitor, nullptr, states})) {}

  uint32_t AddNetInfoClient(Net::Info::ClientCallback callback) override {
    const uint32_t id = services_->AddNetInfoClient(std::move(callback));
    std::lock_guard<std::mutex> lock(mutex_);
    netInfoIds_.push_back(id);
    return id;
  }
  bool ReadInterfaces(Interfaces& out) override { return services_->ReadInterfaces(out); }
  void RemoveNetInfoClient(uint32_t id) override {
    services_->RemoveNetInfoClient(id);
    std::lock_guard<std::mutex> lock(mutex_);
    removedNetInfoIds_.push_back(id);
  }
  uint32_t AddPortMapperClient(uint16_t port, const std::string& mappings,
                               Net::NATT::ClientCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    mapperPort_ = port;
    mapperRecords_ = mappings;
    mapperCallback_ = std::move(callback);
    return kMapperId;
  }
  void RemovePortMapperClient(uint32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id == kMapperId) mapperCallback_ = nullptr;
    removedMapperIds_.push_back(id);
  }
  void OnNetworkInterfacesUpdated(const Interfaces& interfaces) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handedToMapper_.push_back(interfaces);
  }
  Net::NATT::InterfaceState LocalInterfaceState(const Net::NATT::address_v4& local) override {
    return services_->LocalInterfaceState(local);
  }

  // Runs the registered callback on a thread of its own; false when none.
  bool Deliver(const MappedEndpoints& endpoints, const std::string& records) {
    bool delivered = false;
    std::thread mapper([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!mapperCallback_) return;
      mapperCallback_(endpoints, records);
      delivered = true;
    });
    mapper.join();
    return delivered;
  }

  static constexpr uint32_t kMapperId = 7;
  uint16_t MapperPort() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapperPort_;
  }
  std::string MapperRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapperRecords_;
  }
  std::vector<uint32_t> NetInfoIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return netInfoIds_;
  }
  std::vector<uint32_t> RemovedNetInfoIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removedNetInfoIds_;
  }
  std::vector<uint32_t> RemovedMapperIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removedMapperIds_;
  }
  std::vector<Interfaces> HandedToMapper() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handedToMapper_;
  }

 private:
  std::shared_ptr<Session::Network> services_;
  std::mutex mutex_;
  uint16_t mapperPort_ = 0;
  std::string mapperRecords_;
  Net::NATT::ClientCallback mapperCallback_;
  std::vector<uint32_t> netInfoIds_, removedNetInfoIds_, removedMapperIds_;
  std::vector<Interfaces> handedToMapper_;
};

class SessionReportsTest : public SessionTestbed {
 protected:
  void SetUp() override {
    SessionTestbed::SetUp();
    probe_ = Testbed::ProbeServer::Start({});
    ASSERT_TRUE(probe_);
    monitor_ = std::make_shared<ScriptedMonitor>();
    monitor_->Startup();
    Net::NATT::InterfaceStateCache::Options states;
    states.probe.host = "127.0.0.1";
    states.probe.port = probe_->PortText();
    states.probes = 1;
    network_ = std::make_shared<TestNetwork>(monitor_, std::make_shared<Net::NATT::InterfaceStateCache>(states));
  }

  void TearDown() override {
    SessionTestbed::TearDown();
    monitor_->Shutdown();
    monitor_.reset();
    probe_.reset();
  }

  SessionImpl::Options Options() {
    SessionImpl::Options options = FastOptions();
    options.network = network_;
    return options;
  }

  std::shared_ptr<SessionImpl> LoggedIn(const Computer& computer) {
    auto session = StartSession(computer, Options());
    EXPECT_TRUE(session);
    EXPECT_TRUE(session && WaitActivated(computer.user->GetEmail()));
    return session;
  }

  // Publishes a list and waits until the session has made its reports.
  void Publish(const std::shared_ptr<SessionImpl>& session, const Interfaces& list) {
    monitor_->Publish(list);
    Settle(session);
  }

  // The nth "inf_nod" of the node, its "x_node" in the writer's form.
  std::string Report(const Computer& computer, size_t nth) {
    Json::Value report;
    if (!master_->WaitForMessage(computer.nid, "inf_nod", kWait, nth, &report)) return "(no report " + std::to_string(nth) + ")";
    return Text(report["x_node"]);
  }

  size_t ReportCount(const Computer& computer) { return master_->Messages(computer.nid, "inf_nod").size(); }

  std::unique_ptr<Testbed::ProbeServer> probe_;
  std::shared_ptr<ScriptedMonitor> monitor_;
  std::shared_ptr<TestNetwork> network_;
};

// The master server's key of each kind of address.
TEST(SessionAddressKeys, KeysOfEachKindOfAddress) {
  struct Case {
    boost::asio::ip::address address;
    std::string ifname;
    std::string key;
  };
  const Case cases[] = {
      {V4("192.0.2.10"), "eth0", "192.0.2.10:4711"},
      {make_address("2001:db8::5"), "eth0", "[2001:db8::5]:4711"},
      // Link-local: the interface's name when known, else the scope number.
      {Scoped("fe80::1", 2), "eth0", "[fe80::1%eth0]:4711"},
      {Scoped("fe80::1", 2), "", "[fe80::1%2]:4711"},
      // Another scoped address: always the number.
      {Scoped("2001:db8::7", 5), "eth0", "[2001:db8::7%5]:4711"},
      {make_address("::ffff:192.0.2.1"), "eth0", "[::ffff:192.0.2.1]:4711"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionImpl::AddressKey(c.address, c.ifname, 4711), c.key) << c.address.to_string();
  }
  EXPECT_EQ(SessionImpl::EndpointKey(MappedEndpoint{NetOrder("198.51.100.20"), 4100}), "198.51.100.20:4100");
}

// Interfaces are compared address by address: an interface that gains a
// second address reports only that address (a comparison of whole records
// would also report the first one as gone), an address that stays is never
// reported as removed, and an address moving to another interface changes
// nothing the master server knows.
TEST_F(SessionReportsTest, InterfaceReportsCompareAddresses) {
  probe_->SetBehaviour(Testbed::ProbeServer::Behaviour::kOtherPort);  // no UDP choice
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  const uint16_t port = alice.user->GetP2pPort();
  ASSERT_NE(port, 0);

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2")})});
  EXPECT_EQ(Report(alice, 1), Golden(R"({"diff": true, "node": {"addr": {"127.0.0.2:$P": true}}})", port));

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2"), V4("127.0.0.4")})});
  EXPECT_EQ(Report(alice, 2), Golden(R"({"diff": true, "node": {"addr": {"127.0.0.4:$P": true}}})", port));

  // The same list again: nothing to report.
  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2"), V4("127.0.0.4")})});
  EXPECT_EQ(LoggedCount("List of Interfaces is not changed."), 1u);
  EXPECT_EQ(ReportCount(alice), 2u);

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.4")})});
  EXPECT_EQ(Report(alice, 3), Golden(R"({"diff": true, "node": {"addr": {"127.0.0.2:$P": false}}})", port));

  // The address moves to a new interface: the same key, nothing to report.
  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {}), Iface("eth1", "02:00:00:00:00:02", {V4("127.0.0.4")})});
  EXPECT_EQ(LoggedCount("List of Interfaces is not changed."), 2u);
  EXPECT_EQ(ReportCount(alice), 3u);
  EXPECT_EQ(LoggedCount("Session 'alice@example.test' got updated list of Interfaces."), 5u);
  // Every list goes on to the port mapper.
  EXPECT_EQ(network_->HandedToMapper().size(), 5u);
}

// IPv6 keys as the master server receives them, with the zone of scoped
// addresses; an interface whose only address goes reports it removed.
TEST_F(SessionReportsTest, Ipv6KeysCarryTheirZones) {
  probe_->SetBehaviour(Testbed::ProbeServer::Behaviour::kOtherPort);
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  const uint16_t port = alice.user->GetP2pPort();

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2"), Scoped("fe80::1", 2), make_address("2001:db8::5")}),
                    Iface("", "02:00:00:00:00:03", {Scoped("fe80::3", 9)}),
                    Iface("tun0", "", {Scoped("2001:db8::7", 4)})});
  EXPECT_EQ(Report(alice, 1), Golden(R"({"diff": true, "node": {"addr": {
                "127.0.0.2:$P": true, "[fe80::1%eth0]:$P": true, "[2001:db8::5]:$P": true,
                "[fe80::3%9]:$P": true, "[2001:db8::7%4]:$P": true}}})",
                                     port));

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2"), make_address("2001:db8::5")}),
                    Iface("tun0", "", {Scoped("2001:db8::7", 4)})});
  EXPECT_EQ(Report(alice, 2),
            Golden(R"({"diff": true, "node": {"addr": {"[fe80::1%eth0]:$P": false, "[fe80::3%9]:$P": false}}})", port));
}

// Without a peer port every interface report is empty: nothing is sent.
TEST_F(SessionReportsTest, NoPeerPortSendsNoInterfaceReport) {
  probe_->SetBehaviour(Testbed::ProbeServer::Behaviour::kOtherPort);
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  alice.user->SetP2pPort(0);
  const size_t empty = LoggedCount("no connection to Master or empty delta");

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2")})});
  EXPECT_TRUE(Logged("We are not listening for any P2P port, so we won't send 'info_network_interface' to Master"));
  EXPECT_TRUE(Logged("Sending interfaces diff to Master (0 interfaces; UDP NAT-T is unspecified)"));
  EXPECT_EQ(LoggedCount("no connection to Master or empty delta"), empty + 1);
  EXPECT_EQ(ReportCount(alice), 0u);
}

// The local address for UDP NAT traversal comes from the monitor's lists:
// the first address of an interface from which the probe shows the port
// kept; it is reported on its own, and only when it changes.
TEST_F(SessionReportsTest, UdpAddressIsChosenFromTheMonitorsList) {
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  const uint16_t port = alice.user->GetP2pPort();
  EXPECT_EQ(session->GetLocalUdpAddress(), (Session::DeviceConnector::IPv4{}));

  const Interfaces list{Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2"), V4("127.0.0.5")})};
  Publish(session, list);
  EXPECT_EQ(Report(alice, 1),
            Golden(R"({"diff": true, "node": {"addr": {"127.0.0.2:$P": true, "127.0.0.5:$P": true}}})", port));
  EXPECT_EQ(Report(alice, 2), Golden(R"({"diff": true, "node": {"udp": true}})", port));
  EXPECT_EQ(session->GetLocalUdpAddress(), (Session::DeviceConnector::IPv4{127, 0, 0, 2}));
  EXPECT_TRUE(Logged("Local interface '127.0.0.2' will be used to traverse NAT with UDP. We'll notify Master."));
  // Only the first working address of the interface is probed.
  EXPECT_EQ(probe_->Requests(), 1u);

  Publish(session, list);
  EXPECT_EQ(ReportCount(alice), 2u);
  EXPECT_EQ(LoggedCount("will be used to traverse NAT with UDP"), 1u);
}

// With "allow_external_mappings" every address is probed and the external
// address a probe saw is reported as an address of this computer; it stays
// when the monitor's list no longer has the local address.
TEST_F(SessionReportsTest, ExternalAddressesAreReportedWhenAllowed) {
  Settings::Global::Set("allow_external_mappings", "1", true);
  probe_->SetBehaviour(Testbed::ProbeServer::Behaviour::kOtherAddress, NetOrder("198.51.100.7"));
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  const uint16_t port = alice.user->GetP2pPort();

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2"), V4("127.0.0.5")})});
  EXPECT_EQ(probe_->Requests(), 2u);
  EXPECT_EQ(Report(alice, 1),
            Golden(R"({"diff": true, "node": {"addr": {"127.0.0.2:$P": true, "127.0.0.5:$P": true}}})", port));
  EXPECT_EQ(Report(alice, 2), Golden(R"({"diff": true, "node": {"udp": true}})", port));
  EXPECT_EQ(Report(alice, 3), Golden(R"({"diff": true, "node": {"addr": {"198.51.100.7:$P": true}}})", port));
  EXPECT_EQ(ReportCount(alice), 3u);  // the second address shows the same external one

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.5")})});
  EXPECT_EQ(Report(alice, 4), Golden(R"({"diff": true, "node": {"addr": {"127.0.0.2:$P": false}}})", port));
  Interfaces reported;
  ASSERT_TRUE(session->GetWorkLoop()->PerformSync([&] { reported = session->GetReportedInterfaces(); }));
  ASSERT_EQ(reported.size(), 2u);
}

// The port mapper's sets: the registration carries the peer port and the
// stored records, each new text is stored, and the endpoints go out as
// differences.
TEST_F(SessionReportsTest, MappingsAreStoredAndReportedAsDifferences) {
  Computer alice = AddComputer("alice@example.test");
  alice.user->SetMappingsDb(R"([{"stored":1}])");
  alice.user->Save();
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  EXPECT_EQ(network_->MapperPort(), alice.user->GetP2pPort());
  EXPECT_EQ(network_->MapperRecords(), R"([{"stored":1}])");

  ASSERT_TRUE(network_->Deliver({{NetOrder("198.51.100.20"), 4100}}, "first"));
  EXPECT_EQ(Report(alice, 1), Golden(R"({"diff": true, "node": {"addr": {"198.51.100.20:4100": true}}})", 0));
  EXPECT_EQ(alice.user->GetMappingsDb(), "first");
  EXPECT_TRUE(Logged("Session 'alice@example.test' got updated list of Mappings: first"));

  // An endpoint without an address is not reported.
  ASSERT_TRUE(network_->Deliver({{NetOrder("198.51.100.21"), 4101}, {0, 4102}}, "second"));
  EXPECT_EQ(Report(alice, 2),
            Golden(R"({"diff": true, "node": {"addr": {"198.51.100.20:4100": false, "198.51.100.21:4101": true}}})", 0));
  EXPECT_EQ(alice.user->GetMappingsDb(), "second");

  ASSERT_TRUE(network_->Deliver({{NetOrder("198.51.100.21"), 4101}, {0, 4102}}, "third"));
  Settle(session);
  EXPECT_TRUE(Logged("List of Mappings provided is same as before."));
  EXPECT_EQ(alice.user->GetMappingsDb(), "third");
  EXPECT_EQ(ReportCount(alice), 2u);

  // Only the address-less endpoint goes: nothing the master server knows.
  ASSERT_TRUE(network_->Deliver({{NetOrder("198.51.100.21"), 4101}}, "fourth"));
  Settle(session);
  EXPECT_TRUE(Logged("Sending mappings diff to Master (0 mappings)"));
  EXPECT_EQ(ReportCount(alice), 2u);
}

// The first login comes before the monitor's first refresh: it reads the
// interfaces itself, so its "x_node" carries their addresses, and the
// monitor's first list, the same, is not reported again.
TEST_F(SessionReportsTest, FirstLoginCarriesTheInterfacesAddresses) {
  probe_->SetBehaviour(Testbed::ProbeServer::Behaviour::kOtherPort);  // no UDP choice
  const Interfaces list{Iface("veth0", "02:00:00:00:00:09", {V4("127.0.0.9")})};
  monitor_->Set(list);
  Computer alice = AddComputer("alice@example.test");
  auto session = StartSession(alice, Options());
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(alice.user->GetEmail()));
  const uint16_t port = alice.user->GetP2pPort();
  Json::Value login;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait, 1, &login));
  EXPECT_EQ(Text(login["x_node"]["node"]["addr"]), Golden(R"({"127.0.0.9:$P": true})", port));
  monitor_->Publish(list);
  Settle(session);
  EXPECT_EQ(ReportCount(alice), 0u);
}

// The login's "x_node" carries the whole picture: devices, interface
// addresses, mapped endpoints and the hand-made forwardings of the numbered
// settings (up to the first empty one), and the UDP flag.
TEST_F(SessionReportsTest, LoginCarriesTheWholePicture) {
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  const uint16_t port = alice.user->GetP2pPort();
  Json::Value login;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait, 1, &login));
  // Nothing known yet.
  EXPECT_EQ(Text(login["x_node"]), Golden(R"({"node": {"addr": {}, "devs": {}, "udp": false}})", port));

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2"), Scoped("fe80::1", 2)})});
  ASSERT_TRUE(network_->Deliver({{NetOrder("198.51.100.20"), 4100}}, "records"));
  Settle(session);

  struct Case {
    std::vector<std::string> settings;  // add_port_mapping_0, _1, ...
    std::string added;                  // golden members added to "addr"
  };
  const Case cases[] = {
      {{"203.0.113.9:4000", "", "203.0.113.10:4001"}, R"(, "203.0.113.9:4000": true)"},
      {{"", "203.0.113.10:4001"}, ""},
      {{"0.0.0.0:4000", "[::1]:4000", "gateway.example:4000", "203.0.113.11:4002"}, R"(, "203.0.113.11:4002": true)"},
  };
  size_t logins = 1;
  for (const Case& c : cases) {
    for (size_t i = 0; i < 4; ++i) {
      Settings::Global::Set(("add_port_mapping_" + std::to_string(i)).c_str(), i < c.settings.size() ? c.settings[i] : "",
                            true);
    }
    // A new link: the session logs in again.
    ASSERT_TRUE(master_->DropLink(alice.nid));
    ++logins;
    ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait, logins, &login));
    EXPECT_EQ(Text(login["x_node"]),
              Golden(R"({"node": {"addr": {"127.0.0.2:$P": true, "[fe80::1%eth0]:$P": true, "198.51.100.20:4100": true)" +
                         c.added + R"(}, "devs": {}, "udp": true}})",
                     port))
        << c.settings[0];
    ASSERT_TRUE(WaitActivated(alice.user->GetEmail(), logins));
  }
}

// Lists that change between the login and its reply are sent whole at
// activation.
TEST_F(SessionReportsTest, ChangesBeforeTheLoginReplyAreSentWholeAtActivation) {
  probe_->SetBehaviour(Testbed::ProbeServer::Behaviour::kOtherPort);
  testbed::MasterServer::ReplyRule silent;
  silent.action = testbed::MasterServer::ReplyRule::Action::kNoReply;
  silent.uses = 1;
  master_->SetReplyRule("login", silent);
  Computer alice = AddComputer("alice@example.test");
  auto session = StartSession(alice, Options());
  ASSERT_TRUE(session);
  Json::Value login;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait, 1, &login));
  const uint16_t port = alice.user->GetP2pPort();

  Publish(session, {Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2")})});
  ASSERT_TRUE(network_->Deliver({{NetOrder("198.51.100.20"), 4100}}, "records"));
  Settle(session);
  EXPECT_EQ(ReportCount(alice), 0u);

  Json::Value reply;
  reply["nid"] = alice.nid;
  reply["server"] = "testbed-master";
  ASSERT_TRUE(master_->Reply(alice.nid, login, "OK", reply));
  ASSERT_TRUE(WaitActivated(alice.user->GetEmail()));
  EXPECT_TRUE(Logged("Fixing network interfaces list"));
  EXPECT_TRUE(Logged("Fixing mappings list"));
  EXPECT_EQ(Report(alice, 1), Golden(R"({"diff": true, "node": {"addr": {"127.0.0.2:$P": true}}})", port));
  EXPECT_EQ(Report(alice, 2), Golden(R"({"diff": true, "node": {"addr": {"198.51.100.20:4100": true}}})", port));
}

// The other reports, each as the master server receives it.
TEST_F(SessionReportsTest, ConnectionDirectAndRdpReports) {
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->GetWorkLoop()->PerformSync([&] {
    session->SendConnectionDiff("c-1", "lz4");
    session->SendInfoNodeVisible({});
    session->SendInfoNodeVisible({{"12", true}, {"13", false}});
    session->SendInfoRdpChannel({{"12", "7"}, {"13", ""}});
  }));
  EXPECT_EQ(Report(alice, 1), Golden(R"({"diff": true, "conns": {"c-1": {"zip": "lz4"}}})", 0));
  EXPECT_EQ(Report(alice, 2), Golden(R"({"diff": true, "node": {"direct": {}}})", 0));
  EXPECT_EQ(Report(alice, 3), Golden(R"({"diff": true, "node": {"direct": {"12": true, "13": false}}})", 0));
  EXPECT_EQ(Report(alice, 4), Golden(R"({"diff": true, "node": {"rdp": {"12": "7", "13": ""}}})", 0));
  EXPECT_TRUE(Logged("Sending direct diff to Master (0 entriess)"));
}

// The session registers with the monitor and the mapper at construction and
// removes both at termination: later lists do not reach it.
TEST_F(SessionReportsTest, TerminationRemovesBothRegistrations) {
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  ASSERT_EQ(network_->NetInfoIds().size(), 1u);
  EXPECT_NE(network_->NetInfoIds()[0], 0u);

  session->Terminate();
  EXPECT_EQ(network_->RemovedNetInfoIds(), network_->NetInfoIds());
  EXPECT_EQ(network_->RemovedMapperIds(), std::vector<uint32_t>{TestNetwork::kMapperId});
  monitor_->Publish({Iface("eth0", "02:00:00:00:00:01", {V4("127.0.0.2")})});
  EXPECT_FALSE(Logged("got updated list of Interfaces."));
  EXPECT_FALSE(network_->Deliver({{NetOrder("198.51.100.20"), 4100}}, "records"));
}

// The mapper calls with its tables locked, and removing its client waits for
// them: a termination on the session's own loop (where the session's last
// reference may be dropped) while the mapper calls must not leave the two
// waiting for each other.
TEST_F(SessionReportsTest, TerminationOnTheSessionLoopWhileTheMapperCalls) {
  Computer alice = AddComputer("alice@example.test");
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  // The session's loop terminates the session once the mapper is inside its
  // call.
  ASSERT_TRUE(session->GetWorkLoop()->Perform([&session] {
    if (LogCapture::Get().WaitFor("got updated list of Mappings", 1, kWait)) session->Terminate();
  }));
  std::thread mapper([this] { network_->Deliver({{NetOrder("198.51.100.20"), 4100}}, "records"); });
  EXPECT_TRUE(LogCapture::Get().WaitFor("Net::NATT registration canceled.", 1, kWait));
  mapper.join();
  EXPECT_EQ(network_->RemovedMapperIds(), std::vector<uint32_t>{TestNetwork::kMapperId});
}

// The monitor's Linux backend in a network namespace of the test's own, where
// the session, the test master and the probe double run on the namespace's
// loopback and the test changes the addresses of an interface without
// carrier (no traffic leaves loopback): the session reports each change of the real
// configuration address by address and takes its UDP address from it; its
// login, before the monitor's first list, carries the addresses read then.
class SessionReportsNamespaceTest : public SessionTestbed {
 protected:
  void TearDown() override {
    SessionTestbed::TearDown();
    if (monitor_) monitor_->Shutdown();
    monitor_.reset();
    probe_.reset();
  }

  bool Ip(std::vector<std::string> args) { return host_.Ip(std::move(args)); }

  Testbed::Netns host_{"sr"};
  std::unique_ptr<Testbed::ProbeServer> probe_;
  std::shared_ptr<Net::Info::Linux> monitor_;
};

TEST_F(SessionReportsNamespaceTest, ChangesOfTheConfigurationAreReportedByAddress) {
  std::string why;
  if (!Testbed::Netns::Available(&why)) GTEST_SKIP() << "network namespaces cannot be created here (" << why << ")";
  ASSERT_TRUE(host_.ok());
  // One end of a veth pair whose other end stays down: an interface with
  // addresses and without carrier, so nothing is ever sent through it.
  ASSERT_TRUE(Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
  ASSERT_TRUE(Ip({"link", "set", "d0", "addrgenmode", "none"}));
  ASSERT_TRUE(Ip({"link", "set", "d0", "up"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.9.0.2/24", "dev", "d0"}));
  ASSERT_TRUE(Ip({"-6", "addr", "add", "fe80::9:2/64", "dev", "d0", "nodad"}));

  // Everything made in the namespace has its sockets and threads there.
  host_.Run([&] { RestartMaster(MasterOptions()); });
  Computer alice = AddComputer("alice@example.test");
  std::shared_ptr<SessionImpl> session;
  host_.Run([&] {
    probe_ = Testbed::ProbeServer::Start({});
    if (!probe_) return;
    Net::NATT::InterfaceStateCache::Options states;
    states.probe.host = "127.0.0.1";
    states.probe.port = probe_->PortText();
    states.probes = 1;
    monitor_ = std::make_shared<Net::Info::Linux>(Net::Info::Common::Options{10});
    SessionImpl::Options options = FastOptions();
    options.network = std::make_shared<TestNetwork>(monitor_, std::make_shared<Net::NATT::InterfaceStateCache>(states));
    session = StartSession(alice, options);
  });
  ASSERT_TRUE(probe_);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(alice.user->GetEmail()));
  const uint16_t port = alice.user->GetP2pPort();

  // The login, before the monitor's first list, read the configuration
  // itself: it carries the interface's addresses.
  Json::Value login;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait, 1, &login));
  EXPECT_EQ(Text(login["x_node"]["node"]["addr"]),
            Golden(R"({"10.9.0.2:$P": true, "[fe80::9:2%d0]:$P": true})", port));

  // The monitor starts after the login; its first list, the same, adds only
  // the UDP address its probes find.
  host_.Run([&] { monitor_->Startup(); });
  auto report = [&](size_t nth) {
    Json::Value message;
    if (!master_->WaitForMessage(alice.nid, "inf_nod", kWait, nth, &message)) return std::string("(none)");
    return Text(message["x_node"]);
  };
  EXPECT_EQ(report(1), Golden(R"({"diff": true, "node": {"udp": true}})", port));
  EXPECT_EQ(session->GetLocalUdpAddress(), (Session::DeviceConnector::IPv4{10, 9, 0, 2}));

  // A second address: only it is reported.
  ASSERT_TRUE(Ip({"addr", "add", "10.9.1.3/24", "dev", "d0"}));
  EXPECT_EQ(report(2), Golden(R"({"diff": true, "node": {"addr": {"10.9.1.3:$P": true}}})", port));

  // The first goes: only it is reported, and the UDP address moves on.
  ASSERT_TRUE(Ip({"addr", "del", "10.9.0.2/24", "dev", "d0"}));
  EXPECT_EQ(report(3), Golden(R"({"diff": true, "node": {"addr": {"10.9.0.2:$P": false}}})", port));
  EXPECT_EQ(report(4), Golden(R"({"diff": true, "node": {"udp": true}})", port));
  EXPECT_EQ(session->GetLocalUdpAddress(), (Session::DeviceConnector::IPv4{10, 9, 1, 3}));
}

}  // namespace
}  // namespace nexalis::Testing
