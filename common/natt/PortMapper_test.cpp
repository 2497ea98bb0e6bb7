// The port mapper against the gateway doubles on loopback, on an
// accelerated clock. Topology: the interface list names this process's
// local address 127.X.Y.Z (slot 0) with its router at slot 1, where a
// NAT-PMP double listens on UDP 5351 and a UPnP IGD double answers SSDP
// searches from slot 0 and SOAP on a port of the system's choice. A second
// pair (slots 2 and 3) plays a second interface. Tests that must know
// which request of the worker a change reaches use a clock that stands still
// until the test moves it on.
#include "common/natt/PortMapper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>

#include "common/settings/Global.h"
#include "testbed/gateway/NatPmpGateway.h"
#include "testbed/gateway/UpnpGateway.h"
#include "testbed/netns/Loopback.h"
#include "tests/support/LogLines.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Net::NATT {
namespace {

using Testbed::NatPmpGateway;
using Testbed::UpnpGateway;
using Testing::LogCapture;

constexpr int kWaitMs = 30000;
constexpr unsigned short kPort = 5000;
const uint32_t kNatPmpExternal = htonl(0xC6336409);  // 198.51.100.9
const char* const kUpnpExternal = "198.51.100.7";

// What one client of the mapper was told.
class Client {
 public:
  ClientCallback Callback() {
    return [this](const MappedEndpoints& endpoints, const std::string& records) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({endpoints, records});
      changed_.notify_all();
    };
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return calls_.size() >= n; });
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  MappedEndpoints Endpoints() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.empty() ? MappedEndpoints() : calls_.back().first;
  }
  std::string Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.empty() ? std::string() : calls_.back().second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<MappedEndpoints, std::string>> calls_;
};

class PortMapperTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    LogCapture::Get().Clear();
    local_ = Testbed::LoopbackText(0);
    router_ = Testbed::LoopbackText(1);
    Set(kUpnpLeaseSetting, "120");
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : LogCapture::Get().Lines()) std::fprintf(stderr, "  | %s\n", line.text.c_str());
    }
    mapper_.reset();  // the worker ends before the doubles go
    upnp_.reset();
    natpmp_.reset();
    natpmp2_.reset();
    for (const char* key : {kUpnpFlagsSetting, kUpnpLeaseSetting, kUpnpRechecksSetting, kUpnpStatusSetting}) {
      Set(key, "");
    }
    TestRoot::TearDown();
  }

  static void Set(const char* key, const std::string& value) { Settings::Global::Set(key, value, true); }

  void StartNatPmp() {
    natpmp_ = NatPmpGateway::Start(router_, kNatPmpExternal);
    ASSERT_TRUE(natpmp_) << "cannot bind " << router_ << ":5351";
  }

  void StartUpnp(const std::string& external = kUpnpExternal) {
    UpnpGateway::Options options;
    options.address = router_;
    options.ssdp_interface = "127.0.0.1";
    options.client = local_;
    options.external_ip = external;
    upnp_ = UpnpGateway::Start(options);
    ASSERT_TRUE(upnp_) << "cannot start the UPnP double on " << router_;
  }

  void StartMapper(int64_t secondMs = 10) { StartMapperWith(PortMapper::Accelerated(secondMs)); }

  // The mapper's clock moves only by Advance: a renewal or re-check falls
  // due when the test says, never while it is still changing the doubles.
  // The worker still sleeps secondMs real milliseconds per second it waits.
  void StartMapperOnTestClock(int64_t secondMs = 5) {
    now_ = time(nullptr);
    PortMapper::Options options;
    options.now = [this] { return now_.load(); };
    options.second_ms = secondMs;
    StartMapperWith(options);
  }
  void Advance(time_t seconds) { now_ += seconds; }

  void StartMapperWith(PortMapper::Options options) {
    options.engines.discover_delay_ms = 200;
    options.engines.minissdpd_socket = "";  // only the double answers
    mapper_ = std::make_unique<PortMapper>(options);
  }

  static Info::Interface Interface(const std::string& local, const std::string& router) {
    Info::Interface i;
    i.mac = "02:00:00:00:00:" + local.substr(local.size() - 2);
    i.AddAddress(boost::asio::ip::make_address(local));
    uint32_t address = 0;
    inet_pton(AF_INET, router.c_str(), &address);
    i.router = address;
    return i;
  }

  Info::Interfaces Interfaces() { return {Interface(local_, router_)}; }

  Gateway::State StateOf(const std::string& router) {
    uint32_t address = 0;
    inet_pton(AF_INET, router.c_str(), &address);
    for (const auto& g : mapper_->Gateways()) {
      if (g.key.second == ntohl(address)) return g.state;
    }
    return Gateway::kNone;
  }

  std::string local_, router_;
  std::atomic<time_t> now_{0};  // the test clock
  std::unique_ptr<NatPmpGateway> natpmp_, natpmp2_;
  std::unique_ptr<UpnpGateway> upnp_;
  std::unique_ptr<PortMapper> mapper_;
};

TEST_F(PortMapperTest, NatPmpMappingIsReportedAndRenewedBeforeItsLeaseEnds) {
  Set(kUpnpFlagsSetting, "2");  // NAT-PMP only
  StartNatPmp();
  StartMapper();
  Client client;
  const int id = mapper_->AddClient(kPort, "", client.Callback());
  EXPECT_EQ(id, 1);
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  ASSERT_TRUE(client.WaitCalls(1));
  EXPECT_EQ(client.Endpoints(), (MappedEndpoints{{kNatPmpExternal, kPort}}));
  EXPECT_NE(client.Records().find("\"ext_ip\":\"198.51.100.9\",\"ext_port\":5000,\"gw_ip\":\"" + router_ +
                                  "\",\"local_ip\":\"" + local_ + "\",\"local_port\":5000}"),
            std::string::npos)
      << client.Records();
  EXPECT_TRUE(Testing::Logged("#upnp skip searching for UPnP device for gateway " + router_));
  EXPECT_TRUE(Testing::Logged("#upnp found NAT-PMP device for gateway " + router_ + " (local IP: " + local_ + ")"));

  // Lease 120 s: the worker sleeps until 30 s before the end and renews.
  ASSERT_TRUE(natpmp_->WaitMappingRequests(3, kWaitMs));
  for (const auto& request : natpmp_->MappingRequests()) {
    EXPECT_EQ(request.protocol, 2);  // TCP
    EXPECT_EQ(request.private_port, kPort);
    EXPECT_EQ(request.public_port, kPort);
    EXPECT_EQ(request.lifetime, 120u);
  }
  EXPECT_TRUE(Testing::Logged("#upnp mapping is about to expire in next 60 seconds: 5000 -> 5000"));
  mapper_->RemoveClient(id);
  mapper_->RemoveClient(id);
  EXPECT_TRUE(Testing::Logged("#upnp Client #1 was not registered"));
  mapper_->OnNetworkInterfacesUpdated({});
  EXPECT_TRUE(mapper_->WaitIdle(kWaitMs));
}

// Answers no peer could use are refused with a log line and never reach the
// client: an external address of 0.0.0.0 or 255.255.255.255, a mapped port
// of 0, a mapping granted for 0 seconds.
TEST_F(PortMapperTest, UnusableGatewayAnswersAreRefused) {
  struct Case {
    const char* name;
    bool upnp;                 // else NAT-PMP
    std::string upnpExternal;  // the UPnP double's external address
    std::function<void(NatPmpGateway&)> script;
    unsigned short port;  // the client's
    std::string refusal;
  };
  const std::string gateway = "'" + router_ + "'";
  const Case cases[] = {
      {"NAT-PMP public address 0.0.0.0", false, "", [](NatPmpGateway& g) { g.SetPublicAddress(0); }, kPort,
       "#upnp Gateway " + gateway + " answered with an unusable public address 0.0.0.0"},
      {"NAT-PMP public address 255.255.255.255", false, "",
       [](NatPmpGateway& g) { g.SetPublicAddress(0xFFFFFFFF); }, kPort,
       "#upnp Gateway " + gateway + " answered with an unusable public address 255.255.255.255"},
      {"NAT-PMP mapped port 0", false, "", [](NatPmpGateway& g) { g.SetMappedPort(0); }, kPort,
       "#upnp router answered mapping of port 5000 with external port 0 for 120 seconds - refused"},
      {"NAT-PMP lifetime 0", false, "", [](NatPmpGateway& g) { g.SetGrantedLifetime(0); }, kPort,
       "#upnp router answered mapping of port 5000 with external port 5000 for 0 seconds - refused"},
      {"UPnP external address 0.0.0.0", true, "0.0.0.0", nullptr, kPort,
       "#upnp invalid external IP address = `0.0.0.0`"},
      {"UPnP external address 255.255.255.255", true, "255.255.255.255", nullptr, kPort,
       "#upnp invalid external IP address = `255.255.255.255`"},
      {"UPnP mapping of port 0", true, kUpnpExternal, nullptr, 0,
       "#upnp gateway " + gateway + " mapped port 0 to external port 0 - refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    Set(kUpnpFlagsSetting, c.upnp ? "1" : "2");
    if (c.upnp) {
      ASSERT_NO_FATAL_FAILURE(StartUpnp(c.upnpExternal));
    } else {
      ASSERT_NO_FATAL_FAILURE(StartNatPmp());
      c.script(*natpmp_);
    }
    StartMapper();
    Client client;
    mapper_->AddClient(c.port, "", client.Callback());
    mapper_->OnNetworkInterfacesUpdated(Interfaces());
    ASSERT_TRUE(LogCapture::Get().WaitFor(c.refusal));
    // The cycle's end: the new client is told of its endpoints, if any.
    ASSERT_TRUE(LogCapture::Get().WaitFor("#upnp Client #1 has no mapped external endpoints"));
    EXPECT_EQ(client.Calls(), 0u) << client.Records();
    mapper_.reset();
    upnp_.reset();
    natpmp_.reset();
  }
}

// A router that grants 10 s of the 120 s asked for: the mapping is recorded
// with the 10 s and renewed at their half, not just before the 120 s.
TEST_F(PortMapperTest, NatPmpMappingIsRenewedByTheLifetimeTheRouterGranted) {
  Set(kUpnpFlagsSetting, "2");
  StartNatPmp();
  natpmp_->SetGrantedLifetime(10);
  StartMapperOnTestClock();
  const time_t start = now_;
  Client client;
  mapper_->AddClient(kPort, "", client.Callback());
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  ASSERT_TRUE(client.WaitCalls(1));
  EXPECT_NE(client.Records().find("\"expire_at\":" + std::to_string(start + 10) + ","), std::string::npos)
      << client.Records();
  ASSERT_TRUE(LogCapture::Get().WaitFor("#upnp Sleeping for 5 seconds..."));
  // Four seconds on, a cycle finds nothing due yet.
  Advance(4);
  ASSERT_TRUE(LogCapture::Get().WaitFor("#upnp Sleeping for 1 seconds..."));
  EXPECT_EQ(natpmp_->MappingRequests().size(), 1u);
  Advance(1);
  ASSERT_TRUE(natpmp_->WaitMappingRequests(2, kWaitMs));
  EXPECT_TRUE(Testing::Logged("#upnp mapping is past half of its 10 seconds lease: 5000 -> 5000"));
  EXPECT_EQ(natpmp_->MappingRequests()[1].lifetime, 120u);  // asked for again in full
  ASSERT_TRUE(client.WaitCalls(2));
  EXPECT_NE(client.Records().find("\"expire_at\":" + std::to_string(start + 15) + ","), std::string::npos)
      << client.Records();
}

TEST_F(PortMapperTest, UpnpConflictsAreRetriedOnRandomPorts) {
  Set(kUpnpFlagsSetting, "1");
  StartUpnp();
  upnp_->QueueMappingErrors({718, 718});
  StartMapper();
  Client client;
  mapper_->AddClient(kPort, "", client.Callback());
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  ASSERT_TRUE(client.WaitCalls(1));
  const auto calls = upnp_->Calls();
  std::vector<std::string> asked;
  for (const auto& call : calls) {
    if (call.action == "AddPortMapping") asked.push_back(call.arguments.at("NewExternalPort"));
  }
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "5000");
  const unsigned long reported = client.Endpoints().begin()->port;
  EXPECT_EQ(std::to_string(reported), asked[2]);
  EXPECT_GE(reported, 10000u);
  EXPECT_LT(reported, 50000u);
  uint32_t external = 0;
  inet_pton(AF_INET, kUpnpExternal, &external);
  EXPECT_EQ(client.Endpoints().begin()->address, external);
  EXPECT_EQ(Testing::LoggedCount("we've got [probably mapping] error"), 2u);
  const auto entries = upnp_->Mappings();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description, "tarvelon at " + local_ + ":5000");
  EXPECT_EQ(entries[0].client, local_);
  EXPECT_EQ(entries[0].lease, "120");
  EXPECT_TRUE(Testing::Logged("IGD : http://" + router_));
}

TEST_F(PortMapperTest, RouterWithOnlyPermanentLeasesGetsOneThatIsNeverRenewed) {
  Set(kUpnpFlagsSetting, "1");
  StartUpnp();
  upnp_->SetPermanentLeasesOnly(true);
  StartMapper();
  Client first, second;
  mapper_->AddClient(kPort, "", first.Callback());
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  ASSERT_TRUE(first.WaitCalls(1));
  EXPECT_TRUE(Testing::Logged("#upnp try to resend request without lease time"));
  EXPECT_NE(first.Records().find("\"expire_at\":0,"), std::string::npos) << first.Records();
  // The next cycle (a new client) leaves the permanent mapping alone.
  mapper_->AddClient(kPort + 1, "", second.Callback());
  ASSERT_TRUE(second.WaitCalls(1));
  EXPECT_TRUE(Testing::Logged("#upnp skip permanent mapping"));
  EXPECT_EQ(upnp_->CountCalls("AddPortMapping"), 4u);  // 725 + success for each client
}

TEST_F(PortMapperTest, NoSearchFlagsFindNothing) {
  Set(kUpnpFlagsSetting, "0");
  StartNatPmp();
  StartMapper();
  Client client;
  mapper_->AddClient(kPort, "", client.Callback());
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  // Nothing is left to do: the worker goes down by itself, after it wrote the
  // gateway's state (which it does after logging the outcome).
  ASSERT_TRUE(mapper_->WaitIdle(kWaitMs));
  EXPECT_TRUE(Testing::Logged("#upnp gateway " + router_ + " (local IP: " + local_ + ") not found"));
  EXPECT_EQ(StateOf(router_), Gateway::kNotFound);
  EXPECT_EQ(natpmp_->AddressRequests(), 0u);
  EXPECT_EQ(client.Calls(), 0u);
}

// A gateway that stops answering is lost, re-checked after 1, 2, 4, ... s
// and dead once the re-checks are used up; its mapping is gone from the
// client's set (which, now empty, is not reported).
TEST_F(PortMapperTest, LostGatewayIsRecheckedWithBackoffUntilDead) {
  Set(kUpnpFlagsSetting, "2");
  Set(kUpnpRechecksSetting, "4");
  StartNatPmp();
  StartMapper(5);
  Client client;
  mapper_->AddClient(kPort, "", client.Callback());
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  ASSERT_TRUE(client.WaitCalls(1));
  natpmp_->SetSilent(true);
  ASSERT_TRUE(LogCapture::Get().WaitFor("#upnp failed after 4 attempts"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("was lost forever."));
  EXPECT_EQ(StateOf(router_), Gateway::kDead);
  EXPECT_EQ(Testing::LoggedCount("#upnp it's time to recheck lost gateway"), 4u);
  EXPECT_TRUE(Testing::Logged("#upnp gateway " + router_ + " (local IP: " + local_ +
                              ") is lost, will try to recheck it later."));
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_TRUE(Testing::Logged("#upnp attempt " + std::to_string(attempt) + " to re-check")) << attempt;
  }
  EXPECT_EQ(client.Calls(), 1u);
  EXPECT_TRUE(mapper_->WaitIdle(kWaitMs));
}

// The renewal finds the gateway silent, so it is lost; the first re-check
// (fast check, then a new search) gets no answer either; the gateway answers
// again before the second re-check, whose fast check maps the port again.
// Each step falls due only when the test moves the clock, after it has seen
// the previous step end, so the double changes between two requests.
TEST_F(PortMapperTest, LostGatewayThatAnswersAgainIsMappedAgain) {
  Set(kUpnpFlagsSetting, "2");
  StartNatPmp();
  StartMapperOnTestClock();
  Client client;
  mapper_->AddClient(kPort, "", client.Callback());
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  ASSERT_TRUE(client.WaitCalls(1));
  const std::string gateway = router_ + " (local IP: " + local_ + ")";

  natpmp_->SetSilent(true);
  Advance(90);  // lease 120 s: the renewal is due 30 s before its end
  ASSERT_TRUE(LogCapture::Get().WaitFor("#upnp gateway " + gateway + " is lost, will try to recheck it later."));
  EXPECT_EQ(StateOf(router_), Gateway::kLost);
  Advance(1);
  ASSERT_TRUE(
      LogCapture::Get().WaitFor("#upnp gateway " + gateway + " is lost now but we will try to find it again later."));
  EXPECT_TRUE(Testing::Logged("#upnp NO NAT-PMP device for gateway " + gateway));

  natpmp_->SetSilent(false);
  Advance(2);  // the second re-check, 2 s after the first
  ASSERT_TRUE(LogCapture::Get().WaitFor("#upnp gateway " + gateway + " is responding again"));
  ASSERT_TRUE(client.WaitCalls(2));
  EXPECT_EQ(client.Endpoints(), (MappedEndpoints{{kNatPmpExternal, kPort}}));
  EXPECT_EQ(StateOf(router_), Gateway::kOK);
  EXPECT_EQ(Testing::LoggedCount("#upnp trying fast check"), 2u);
  EXPECT_TRUE(Testing::Logged("#upnp successfully re-discovered gateway " + gateway));
}

TEST_F(PortMapperTest, StoredRecordsAskForTheSameExternalPort) {
  Set(kUpnpFlagsSetting, "2");
  StartNatPmp();
  StartMapper();
  const time_t future = time(nullptr) + 3600;
  const std::string records = "[{\"local_ip\":\"" + local_ + "\",\"gw_ip\":\"" + router_ +
                              "\",\"ext_ip\":\"198.51.100.9\",\"local_port\":5000,\"ext_port\":41000,"
                              "\"expire_at\":" + std::to_string(future) + "}]";
  // The former place of the records is emptied at the first registration.
  Set(kUpnpStatusSetting, "[{\"old\":1}]");
  Client client;
  mapper_->AddClient(kPort, records, client.Callback());
  EXPECT_TRUE(Testing::Logged("#upnp Restored external endpoint '198.51.100.9:41000'"));
  EXPECT_EQ(Settings::Global::Get(kUpnpStatusSetting, "unset", true), "");
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  ASSERT_TRUE(client.WaitCalls(1));
  ASSERT_GE(natpmp_->MappingRequests().size(), 1u);
  EXPECT_EQ(natpmp_->MappingRequests()[0].public_port, 41000);
  EXPECT_EQ(client.Endpoints(), (MappedEndpoints{{kNatPmpExternal, 41000}}));
}

TEST_F(PortMapperTest, GatewaysLeavingTheInterfaceListShrinkTheSet) {
  Set(kUpnpFlagsSetting, "2");
  StartNatPmp();
  const std::string local2 = Testbed::LoopbackText(2), router2 = Testbed::LoopbackText(3);
  const uint32_t external2 = htonl(0xC633640A);
  natpmp2_ = NatPmpGateway::Start(router2, external2);
  ASSERT_TRUE(natpmp2_);
  StartMapperOnTestClock();  // no renewal adds a report of its own
  Client client;
  mapper_->AddClient(kPort, "", client.Callback());
  mapper_->OnNetworkInterfacesUpdated({Interface(local_, router_), Interface(local2, router2)});
  for (size_t n = 1; client.Endpoints().size() < 2; ++n) ASSERT_TRUE(client.WaitCalls(n));
  const size_t calls = client.Calls();
  mapper_->OnNetworkInterfacesUpdated({Interface(local2, router2)});
  ASSERT_TRUE(client.WaitCalls(calls + 1));
  EXPECT_EQ(client.Endpoints(), (MappedEndpoints{{external2, kPort}}));
  EXPECT_TRUE(Testing::Logged("#upnp remove gateway " + router_));
  EXPECT_TRUE(Testing::Logged("#upnp mark mappings of removed gateway " + router_));
  // Without routers every gateway goes; the empty set is not reported.
  mapper_->OnNetworkInterfacesUpdated({Info::Interface{}});
  EXPECT_TRUE(mapper_->WaitIdle(kWaitMs));
  EXPECT_EQ(client.Calls(), calls + 1);
  EXPECT_TRUE(mapper_->Gateways().empty());
}

// A gateway that takes its time holds no table: registrations and interface
// updates go through while the worker waits for the gateway's answer.
TEST_F(PortMapperTest, RegistrationsDoNotWaitForGateways) {
  Set(kUpnpFlagsSetting, "1");
  StartUpnp();
  upnp_->Hold("AddPortMapping");
  StartMapper();
  Client first, second;
  mapper_->AddClient(kPort, "", first.Callback());
  mapper_->OnNetworkInterfacesUpdated(Interfaces());
  ASSERT_TRUE(upnp_->WaitHeld(kWaitMs));
  auto others = std::async(std::launch::async, [&] {
    const int id = mapper_->AddClient(kPort + 1, "", second.Callback());
    mapper_->OnNetworkInterfacesUpdated(Interfaces());
    mapper_->RemoveClient(id);
    return mapper_->Gateways().size();
  });
  const bool done = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  upnp_->Release();
  ASSERT_TRUE(done) << "a registration waited for the gateway's answer";
  EXPECT_EQ(others.get(), 1u);
  ASSERT_TRUE(first.WaitCalls(1));
}

}  // namespace
}  // namespace nexalis::Net::NATT
