// The simulated hardware over its socket, as the demo drives it inside a
// daemon process:
//
//   test --JSON lines over a local socket--> SimHardware
//                                              bus -> registry (platform/usbdev)
//                                              host stack -> virtual controllers
//
// The host side is fed without a session: a device connection of the driver
// bridge in this process (tests/support/UsbChain, without a host stack of its
// own) puts the device on a virtual controller, where the hardware's host
// stack enumerates it.
#include "testbed/simhw/SimHardware.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/jsontext/TextReader.h"
#include "testbed/programs/JsonLineClient.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/HidDongle.h"
#include "tests/support/ProcessState.h"
#include "tests/support/UsbChain.h"

namespace nexalis::testbed {
namespace {

constexpr auto kBound = std::chrono::seconds(20);

Json::Value Command(const std::string& op) {
  Json::Value command;
  command["op"] = op;
  return command;
}

// Gives each test its own folder and socket path. Start is left to the test, so that a test can
// prepare the host side first or run without this server.
class SimHardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxsimhw.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "simhw.sock").string();
  }
  void TearDown() override {
    // The client goes before the server it talks to, and the folder goes last because the socket
    // lies in it.
    client_.reset();
    hardware_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void Start() {
    std::string error;
    hardware_ = SimHardware::Start(path_, &error);
    ASSERT_TRUE(hardware_) << error;
    client_ = JsonLineClient::Connect(path_, &error);
    ASSERT_TRUE(client_) << error;
  }

  Json::Value Ask(const Json::Value& command) {
    std::string error;
    // Allows 30 seconds, more than the 20000 ms the waits below ask for, so the server's own
    // time-out answer arrives before the client gives up.
    Json::Value answer = client_->Ask(command, kBound + std::chrono::seconds(10), &error);
    EXPECT_TRUE(answer.isObject()) << error;
    return answer;
  }

  std::filesystem::path folder_;
  std::string path_;
  std::unique_ptr<SimHardware> hardware_;
  std::unique_ptr<JsonLineClient> client_;
};

TEST_F(SimHardwareTest, PlugAndUnplugReachTheRegistry) {
  Start();
  Json::Value plug = Command("plug");
  plug["port"] = 3;
  plug["device"] = "dongle";
  EXPECT_TRUE(Ask(plug)["ok"].asBool());
  // Looks into the publication directly after the answer, which works because Plug syncs before it
  // answers.
  nxplatform::usbdev::Entry entry = hardware_->Publication()->DeviceAt(3);
  ASSERT_TRUE(entry);

  Json::Value unplug = Command("unplug");
  unplug["port"] = 3;
  EXPECT_TRUE(Ask(unplug)["ok"].asBool());
  EXPECT_FALSE(hardware_->Publication()->DeviceAt(3));

  // Without "device" the same device goes back in.
  plug.removeMember("device");
  // The port's remembered device is used here; the same command on a port that was never unplugged
  // is refused, as the next test shows.
  EXPECT_TRUE(Ask(plug)["ok"].asBool());
  ASSERT_TRUE(hardware_->Publication()->DeviceAt(3));
  // No host side yet: nothing enumerated.
  EXPECT_EQ(Ask(Command("devices"))["devices"].size(), 0u);
}

TEST_F(SimHardwareTest, RefusesBadCommandsAndKeepsServing) {
  Start();
  // Some cases fix the order of checks as well: the control command has four setup numbers instead
  // of five, yet the missing device is reported, because the id is looked up first. Port 0 and
  // port 16 lie just outside the accepted range.
  struct Case {
    const char* line;
    const char* error;  // a part of the reason
  } cases[] = {
      {R"({"op":"fly"})", "unknown op"},
      {R"({"op":"plug","port":0,"device":"dongle"})", "\"port\""},
      {R"({"op":"plug","port":16,"device":"dongle"})", "\"port\""},
      {R"({"op":"plug","port":"1","device":"dongle"})", "\"port\""},
      {R"({"op":"plug","port":1,"device":"toaster"})", "\"device\""},
      {R"({"op":"plug","port":1})", "no device was unplugged"},
      {R"({"op":"unplug","port":2})", "no device on port 2"},
      {R"({"op":"wait","timeout_ms":0})", "in time"},
      {R"({"op":"wait","timeout_ms":200000})", "\"timeout_ms\""},
      {R"({"op":"wait","vendor":70000,"timeout_ms":0})", "\"vendor\""},
      {R"({"op":"dongle","id":1})", "no device 1"},
      {R"({"op":"bulk","id":"x","mib":1})", "\"id\""},
      {R"({"op":"control","id":1,"setup":[192,1,0,0]})", "no device 1"},
      {R"([1,2])", "not a JSON object"},
      {R"(not json)", "not a JSON object"},
  };
  // Each case has a connection of its own, while the fixture's client stays connected and idle
  // until the end.
  for (const Case& c : cases) {
    std::string error;
    std::unique_ptr<JsonLineClient> raw = JsonLineClient::Connect(path_, &error);
    ASSERT_TRUE(raw) << error;
    // The line goes out as written: a client sends it raw.
    Json::Value parsed;
    Json::Value answer;
    // Ask takes a JSON value, so lines that are not an object are written to a plain socket
    // instead.
    if (JSON::ParseText(c.line, parsed) && parsed.isObject()) {
      answer = raw->Ask(parsed, kBound, &error);
    } else {
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path_.c_str(), path_.size());
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
      const std::string line = std::string(c.line) + "\n";
      ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      char buffer[512] = {};
      // One byte is held back from the zeroed buffer, so the text stays terminated for the parser.
      const ssize_t got = read(fd, buffer, sizeof(buffer) - 1);
      close(fd);
      ASSERT_GT(got, 0);
      ASSERT_TRUE(JSON::ParseText(buffer, answer));
    }
    EXPECT_FALSE(answer["ok"].asBool()) << c.line;
    EXPECT_NE(answer["error"].asString().find(c.error), std::string::npos) << c.line << " -> " << answer.toStyledString();
  }
  // Still serving, on the first connection too.
  Json::Value plug = Command("plug");
  // Sent on the connection opened before the cases, so a refusal elsewhere must not have disturbed
  // it.
  plug["port"] = 1;
  plug["device"] = "loopback";
  EXPECT_TRUE(Ask(plug)["ok"].asBool());
}

// The two paths fail at different steps: the missing folder makes bind fail, while 200 characters
// exceed sun_path and are refused before a socket is made.
TEST_F(SimHardwareTest, StartFailsOnAnUnusableSocketPath) {
  std::string error;
  EXPECT_FALSE(SimHardware::Start((folder_ / "missing/simhw.sock").string(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(SimHardware::Start(std::string(200, 'x'), &error));
  EXPECT_NE(error.find("longer"), std::string::npos);
}

TEST_F(SimHardwareTest, StartFromEnvironmentServesTheNamedSocket) {
  {
    Testing::ScopedEnv unset(SimHardware::kSocketVariable, nullptr);
    EXPECT_TRUE(SimHardware::StartFromEnvironment());  // nothing asked for
    // Nothing was started, so this checks that stopping an empty instance does no harm.
    SimHardware::StopFromEnvironment();
  }
  Testing::ScopedEnv set(SimHardware::kSocketVariable, path_.c_str());
  ASSERT_TRUE(SimHardware::StartFromEnvironment());
  std::string error;
  Json::Value plug = Command("plug");
  plug["port"] = 1;
  plug["device"] = "dongle";
  EXPECT_TRUE(JsonLineClient::AskOnce(path_, plug, kBound, &error)["ok"].asBool()) << error;
  SimHardware::StopFromEnvironment();
  // The destructor removes the socket file, so both the file and the service behind it must be
  // gone once the stop returns.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(JsonLineClient::Connect(path_, &error));
}

// The host side: a device the driver bridge attaches is enumerated by the
// hardware's host stack and used through it.
class SimHardwareHostTest : public SimHardwareTest {
 protected:
  // The hardware under test brings its own host stack, so the chain is told not to make one.
  USB::testing::ChainOptions ChainWithoutStack() {
    USB::testing::ChainOptions options;
    options.hostStack = false;
    return options;
  }
};

TEST_F(SimHardwareHostTest, EnumeratesAnAttachedDongleAndRunsItsLicenceCheck) {
  USB::testing::UsbChain chain(ChainWithoutStack());
  Start();
  // The device is attached only after the stack has seen both virtual controllers.
  ASSERT_TRUE(hardware_->Stack()->WaitForControllers(2, kBound));
  ASSERT_TRUE(chain.Connect(usbsim::HidDongle::Create()));

  Json::Value wait = Command("wait");
  wait["vendor"] = 0x1209;
  wait["timeout_ms"] = 20000;
  const Json::Value found = Ask(wait);
  ASSERT_TRUE(found["ok"].asBool()) << found.toStyledString();
  const Json::Value& device = found["device"];
  // Ids start at 1 for each SimHardware, and this one is new, so the first device has to be 1.
  EXPECT_EQ(device["id"].asInt(), 1);
  EXPECT_EQ(device["product"].asInt(), 0x0001);
  EXPECT_FALSE(device["name"].asString().empty());
  std::string descriptors;
  // Joined into one text so that the check does not depend on which line holds the ids.
  for (const Json::Value& line : device["descriptors"]) descriptors += line.asString() + "\n";
  EXPECT_NE(descriptors.find("id 1209:0001"), std::string::npos) << descriptors;
  EXPECT_EQ(Ask(Command("devices"))["devices"].size(), 1u);

  Json::Value dongle = Command("dongle");
  dongle["id"] = 1;
  const Json::Value check = Ask(dongle);
  ASSERT_TRUE(check["ok"].asBool()) << check.toStyledString();
  EXPECT_TRUE(check["verified"].asBool());
  EXPECT_EQ(check["version"].asString(), "1.2.3");
  // The 32 challenge bytes are written as two hexadecimal digits each.
  EXPECT_EQ(check["challenge"].asString().size(), 64u);

  Json::Value version = Command("control");
  version["id"] = 1;
  // Builds the five setup fields in order: an IN vendor request, the request code, wValue 0,
  // wIndex 0 and wLength 4.
  version["setup"].append(0xC0), version["setup"].append(usbsim::HidDongle::kReqGetVersion);
  version["setup"].append(0), version["setup"].append(0), version["setup"].append(4);
  // The same four bytes that the dongle command turned into 1.2.3, here as they came over the bus,
  // lowest part first.
  EXPECT_EQ(Ask(version)["data"].asString(), "03020100");

  // A later wait for another device finds none.
  wait["after"] = 1;
  // The dongle has id 1 and "after" demands a higher one; with a bound of 0 the server looks once
  // and refuses.
  wait["timeout_ms"] = 0;
  EXPECT_FALSE(Ask(wait)["ok"].asBool());
}

TEST_F(SimHardwareHostTest, RoundTripsBulkDataAndSeesTheDeviceGo) {
  // Held by pointer so that the test can choose when the chain ends.
  std::unique_ptr<USB::testing::UsbChain> chain = std::make_unique<USB::testing::UsbChain>(ChainWithoutStack());
  Start();
  ASSERT_TRUE(hardware_->Stack()->WaitForControllers(2, kBound));
  ASSERT_TRUE(chain->Connect(usbsim::BulkLoopback::Create()));
  Json::Value wait = Command("wait");
  // Names no vendor or product, so any configured device will do; the loopback is the one
  // attached.
  wait["timeout_ms"] = 20000;
  const Json::Value found = Ask(wait);
  ASSERT_TRUE(found["ok"].asBool()) << found.toStyledString();
  const int id = found["device"]["id"].asInt();

  Json::Value bulk = Command("bulk");
  bulk["id"] = id;
  // Two MiB make two distinct chunks, so none is sent twice, and both fit in flight without
  // waiting for an earlier one.
  bulk["mib"] = 2;
  const Json::Value moved = Ask(bulk);
  ASSERT_TRUE(moved["ok"].asBool()) << moved.toStyledString();
  // 2 << 20 is 2097152, the size in one direction; the way back is not added.
  EXPECT_EQ(moved["bytes"].asUInt64(), 2u << 20);
  EXPECT_GT(moved["seconds"].asDouble(), 0.0);

  // The connection ends: the virtual device leaves the host stack.
  chain->client->Terminate();
  Json::Value gone = Command("wait_gone");
  gone["id"] = id;
  // The device may take a moment to leave the stack, so the test waits for it rather than looking
  // once.
  gone["timeout_ms"] = 20000;
  EXPECT_TRUE(Ask(gone)["ok"].asBool());
  EXPECT_EQ(Ask(Command("devices"))["devices"].size(), 0u);
  client_.reset();
  // Ends the hardware and its host stack before the chain. In the dongle test the chain is a local
  // and goes first, so both orders are run.
  hardware_.reset();
  chain.reset();
}

}  // namespace
}  // namespace nexalis::testbed
