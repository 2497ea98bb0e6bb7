// The user-space host controller's start-up, command table and virtual
// devices, driven by a scripted operating system on the controller
// interfaces of platform/usbhost.
#include "daemon/usb/driver/IOUSBHostController.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/ControllerTestSupport.h"
#include "tests/support/LogCapture.h"
#include "usb/nuvo/Log.h"

namespace {

using namespace usbtest;
using nexalis::Testing::LogCapture;
using usbhost::Event;
using usbhost::Message;

constexpr int kPorts = 15;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = &LogCapture::Get(nuvo::kLogChannel);
    controller = std::make_unique<IOUSBHostController>(&delegate);
    delegate.controller = controller.get();
    ASSERT_TRUE(controller->Startup(kPorts));
    for (int i = 0; i < 2; ++i) os[i] = std::make_unique<ScriptedOs>(controller->GetImpl()->Interface(i));
  }
  void TearDown() override {
    for (auto& o : os) o.reset();
    controller.reset();
  }

  bool Logged(const std::string& fragment) { return !log->Find(fragment).empty(); }
  size_t LoggedCount(const std::string& fragment) { return log->Find(fragment).size(); }

  // Brings interface `index` up and attaches a device; the port it took
  // (from its connect event), 0 when the attach failed.
  uint8_t AttachOn(int index, uint64_t deviceId, int speed) {
    const size_t seen = os[index]->Count();
    if (!controller->AttachDevice(deviceId, speed)) return 0;
    auto connect = os[index]->WaitFor([](const Event& e) { return e.kind == Event::kPortChange && e.connected; },
                                      seen, kBound);
    return connect ? connect->port : 0;
  }

  LogCapture* log = nullptr;
  RecordingDelegate delegate;
  std::unique_ptr<IOUSBHostController> controller;
  std::unique_ptr<ScriptedOs> os[2];
};

TEST_F(ControllerTest, StartupMakesTwoInterfacesOfFifteenPortsOnce) {
  for (int i = 0; i < 2; ++i) {
    const auto& interface = os[i]->Controller();
    const std::vector<Message>& capabilities = interface->Capabilities();
    ASSERT_EQ(capabilities.size(), 16u);
    EXPECT_EQ(capabilities[0].control, 0xC000u | 0x0Fu << 16);
    EXPECT_EQ(capabilities[0].data0, 0xC3u);
    for (uint32_t n = 1; n <= 15; ++n) {
      EXPECT_EQ(capabilities[n].control, 0xC001u | n << 16) << n;
      EXPECT_EQ(capabilities[n].data0, 0x7Du) << n;
    }
    EXPECT_EQ(interface->PortCount(), 15);
    EXPECT_EQ(interface->InterruptRateHz(), 1024u);
    EXPECT_EQ(interface->GetQueue()->Label(), "USBHostControllerQueue");
  }
  EXPECT_EQ(os[0]->Controller()->GetQueue(), os[1]->Controller()->GetQueue());
  EXPECT_TRUE(Logged("controller started"));
  EXPECT_TRUE(controller->IsStarted());

  // A second start changes nothing.
  const uint64_t first = os[0]->Controller()->Id();
  EXPECT_FALSE(controller->Startup(kPorts));
  EXPECT_EQ(controller->GetImpl()->Interface(0)->Id(), first);
  EXPECT_TRUE(Logged("controller not started"));

  // Shutdown forgets both; nobody else holding them, they leave the registry.
  const uint64_t ids[2] = {os[0]->Controller()->Id(), os[1]->Controller()->Id()};
  for (auto& o : os) o.reset();
  controller->Shutdown();
  EXPECT_FALSE(controller->IsStarted());
  EXPECT_FALSE(controller->AttachDevice(1, IOUSBHostController::kSpeedHigh));
  EXPECT_FALSE(controller->DetachDevice(1));
  EXPECT_FALSE(controller->CompleteTransfer(1, nullptr, 0, 0));
  for (const auto& published : usbhost::Registry::Published()) {
    EXPECT_NE(published->Id(), ids[0]);
    EXPECT_NE(published->Id(), ids[1]);
  }
  // Started again, on a new queue and new interfaces.
  EXPECT_TRUE(controller->Startup(kPorts));
  EXPECT_TRUE(controller->IsStarted());
}

TEST_F(ControllerTest, AFailedInterfaceLeavesTheControllerNotStarted) {
  IOUSBHostController other(&delegate);
  usbhost::ControllerInterface::FailNextCreate(usbhost::kErrorNotReady);
  EXPECT_TRUE(other.Startup(kPorts));  // the second interface was made
  EXPECT_TRUE(Logged("Startup: IOUSBHostControllerInterface::initWithCapabilities failed: 0xe00002d8"));
  EXPECT_FALSE(other.IsStarted());
  // The driver bridge starts it again before an attach: the missing one is made.
  EXPECT_TRUE(other.Startup(kPorts));
  EXPECT_TRUE(other.IsStarted());
}

// One row: what the operating system did before, the command, and what came back.
struct CommandRow {
  const char* name;
  std::function<void(ControllerTest&)> before;
  int interfaceIndex;
  Message command;
  enum Answer { kReply, kUnanswered, kInterrupt } answer;
  int status;           // of a reply
  const char* logLine;  // logged by the controller, or ""
};

class CommandTableTest : public ControllerTest {
 public:
  void Run(const CommandRow& row) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before(*this);
    if (HasFatalFailure()) return;
    ScriptedOs& target = *os[row.interfaceIndex];
    switch (row.answer) {
      case CommandRow::kReply: {
        auto reply = target.Command(row.command);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->kind, Event::kCommandReply);
        EXPECT_EQ(reply->status, row.status);
        break;
      }
      case CommandRow::kUnanswered:
        EXPECT_TRUE(target.Unanswered(row.command));
        break;
      case CommandRow::kInterrupt: {
        auto reply = target.Command(row.command);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->kind, Event::kInterrupt);
        break;
      }
    }
    target.Drain();  // lines written after the reply
    if (*row.logLine != '\0') {
      EXPECT_TRUE(Logged(row.logLine)) << row.logLine;
    }
  }

  void Up(int index = 0) { os[index]->BringUp(); }
  // A device on port 1 of interface 0 with endpoint 0x81 (bulk); it is
  // left paused after creation, or active after a doorbell.
  void DeviceWithEndpoint(bool active) {
    Up();
    ASSERT_EQ(AttachOn(0, 7, IOUSBHostController::kSpeedHigh), 1);
    ASSERT_EQ(os[0]->CreateDevice(1), 1);
    endpoint = os[0]->CreateEndpoint(1, 0x81, 2);
    ASSERT_TRUE(endpoint);
    if (active) {
      os[0]->Ring(*endpoint);
      os[0]->Drain();
    }
  }
  std::unique_ptr<ScriptedOs::Endpoint> endpoint;
};

Message M(uint32_t type, uint32_t data0 = 0, uint64_t data1 = 0) { return ScriptedOs::Make(type, data0, data1); }

TEST_F(CommandTableTest, CommandsAgainstTheStateMachines) {
  const CommandRow rows[] = {
      {"power on when off", nullptr, 0, M(usbhost::kControllerPowerOn), CommandRow::kReply, 1,
       "ProcessControllerPowerOn: controller power on"},
      {"start when off goes on with a warning", nullptr, 0, M(usbhost::kControllerStart), CommandRow::kReply, 1,
       "ProcessControllerStart: bad controller state (0)"},
      {"pause when active", [](ControllerTest& t) { static_cast<CommandTableTest&>(t).Up(); }, 0,
       M(usbhost::kControllerPause), CommandRow::kReply, 1, "ProcessControllerPause: controller pause"},
      {"a command outside the table", nullptr, 0, M(0x15), CommandRow::kUnanswered, 0,
       "CommandHandler: unknown command 0x00008015)"},
      {"a reserved port command", nullptr, 1, M(0x1F, 1), CommandRow::kUnanswered, 0,
       "CommandHandler: unknown command 0x0000801f)"},
      {"port power on twice", [](ControllerTest& t) { static_cast<CommandTableTest&>(t).Up(); }, 0,
       M(usbhost::kPortPowerOn, 3), CommandRow::kReply, 1, "ProcessPortPowerOn: bad port state (1)"},
      {"port 0 has no state machine", nullptr, 0, M(usbhost::kPortStatus, 0), CommandRow::kUnanswered, 0,
       "ProcessPortStatus: no state machine for port: 0xe00002c2"},
      {"port 0 cannot be powered", nullptr, 0, M(usbhost::kPortPowerOn, 0), CommandRow::kUnanswered, 0,
       "ProcessPortPowerOn: failed to create port state machine: 0xe00002c2"},
      {"suspend of a port without a device goes on", [](ControllerTest& t) { static_cast<CommandTableTest&>(t).Up(); },
       0, M(usbhost::kPortSuspend, 2), CommandRow::kReply, 1, "ProcessPortSuspend: bad port state (1)"},
      {"resume of an unpowered port: the link update fails, the command succeeds", nullptr, 0,
       M(usbhost::kPortResume, 2), CommandRow::kReply, 1, "ProcessPortResume: updateLinkState failed: 0xe00002d8"},
      {"device create on a port with nothing connected", [](ControllerTest& t) { static_cast<CommandTableTest&>(t).Up(); },
       0, M(usbhost::kDeviceCreate, 4), CommandRow::kInterrupt, 0, ""},
      {"device create on port 0", [](ControllerTest& t) { static_cast<CommandTableTest&>(t).Up(); }, 0,
       M(usbhost::kDeviceCreate, 0), CommandRow::kInterrupt, 0, ""},
      {"device start of an unknown address", nullptr, 0, M(usbhost::kDeviceStart, 5), CommandRow::kUnanswered, 0,
       "ProcessDeviceStart: no state machine for device 0x5"},
      {"device pause while paused goes on",
       [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(false); }, 0,
       M(usbhost::kDevicePause, 1), CommandRow::kReply, 1, "ProcessDevicePause: bad device state (1)"},
      {"device start", [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(false); }, 0,
       M(usbhost::kDeviceStart, 1), CommandRow::kReply, 1, "ProcessDeviceStart: device 0x1 start"},
      {"endpoint update while active is refused",
       [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(true); }, 0,
       M(usbhost::kEndpointUpdate, 0x8101), CommandRow::kReply, 3, "ProcessEndpointUpdate: bad endpoint state (3)"},
      {"endpoint pause while paused is refused",
       [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(false); }, 0,
       M(usbhost::kEndpointPause, 0x8101), CommandRow::kReply, 3,
       "ProcessEndpointPause: bad state (2) for endpoint 0x1:0x81"},
      {"endpoint reset while not halted is refused",
       [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(false); }, 0,
       M(usbhost::kEndpointReset, 0x8101), CommandRow::kReply, 3, "ProcessEndpointReset: bad endpoint state (2)"},
      {"set next transfer while active is refused",
       [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(true); }, 0,
       M(usbhost::kEndpointSetNextTransfer, 0x8101), CommandRow::kReply, 3,
       "ProcessEndpointSetNextTransfer: bad endpoint state (3)"},
      {"endpoint pause while active",
       [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(true); }, 0,
       M(usbhost::kEndpointPause, 0x8101), CommandRow::kReply, 1, "ProcessEndpointPause: endpoint 0x1:0x81 pause"},
      {"endpoint destroy", [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(false); }, 0,
       M(usbhost::kEndpointDestroy, 0x8101), CommandRow::kReply, 1,
       "ProcessEndpointDestroy: endpoint 0x1:0x81 destroyed"},
      {"an endpoint the device does not have",
       [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(false); }, 0,
       M(usbhost::kEndpointPause, 0x0201), CommandRow::kUnanswered, 0,
       "ProcessEndpointPause: no state machine for endpoint 0x1:0x2"},
      {"an endpoint on the other interface",
       [](ControllerTest& t) { static_cast<CommandTableTest&>(t).DeviceWithEndpoint(false); }, 1,
       M(usbhost::kEndpointPause, 0x8101), CommandRow::kUnanswered, 0,
       "ProcessEndpointPause: no state machine for endpoint 0x1:0x81"},
  };
  for (const CommandRow& row : rows) {
    TearDown();
    SetUp();
    log->Clear();
    Run(row);
  }
}

TEST_F(CommandTableTest, AnEndpointDestroyedTwiceIsAnsweredOnceAndLeftAfter) {
  DeviceWithEndpoint(false);
  const Message destroy = M(usbhost::kEndpointDestroy, 0x8101);
  EXPECT_EQ(os[0]->Status(destroy), 1);
  EXPECT_TRUE(os[0]->Unanswered(destroy));
  EXPECT_TRUE(Logged("ProcessEndpointDestroy: no state machine for endpoint 0x1:0x81"));
}

TEST_F(CommandTableTest, AFailedReplyIsLoggedAndTheDeviceNotKept) {
  Up();
  ASSERT_EQ(AttachOn(0, 7, IOUSBHostController::kSpeedHigh), 1);
  os[0]->Controller()->FailNext(usbhost::ControllerInterface::Operation::kRespond, usbhost::kErrorNotReady);
  EXPECT_TRUE(os[0]->Unanswered(M(usbhost::kDeviceCreate, 1)));
  EXPECT_TRUE(Logged("ProcessDeviceCreate: respondToCommand failed: 0xe00002d8"));
  // The port has no device state machine: a second create works.
  EXPECT_EQ(os[0]->CreateDevice(1), 1);

  os[0]->Controller()->FailNext(usbhost::ControllerInterface::Operation::kCreateDevice, usbhost::kErrorNotReady);
  ASSERT_EQ(AttachOn(0, 8, IOUSBHostController::kSpeedHigh), 2);
  auto bounced = os[0]->Command(M(usbhost::kDeviceCreate, 2));
  ASSERT_TRUE(bounced);
  EXPECT_EQ(bounced->kind, Event::kInterrupt);
  EXPECT_TRUE(Logged("ProcessDeviceCreate: no state machine for device 0x2: 0xe00002d8"));

  os[0]->Controller()->FailNext(usbhost::ControllerInterface::Operation::kCreateEndpoint, usbhost::kErrorNotReady);
  auto refused = os[0]->Command(M(usbhost::kEndpointCreate, 1, 0));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Event::kInterrupt);
  EXPECT_TRUE(Logged("ProcessEndpointCreate: failed to create endpoint state machine: 0xe00002d8"));
}

TEST_F(ControllerTest, DevicesGoToTheirInterfaceAndGetTheirAddresses) {
  os[0]->BringUp();
  os[1]->BringUp();
  // High speed: interface 0, address = port.
  ASSERT_EQ(AttachOn(0, 100, IOUSBHostController::kSpeedHigh), 1);
  auto port = os[0]->Controller()->Port(1);
  EXPECT_TRUE(port->Connected());
  EXPECT_EQ(port->Speed(), usbhost::kSpeedHigh);
  EXPECT_EQ(port->LinkState(), usbhost::kLinkU0);
  EXPECT_EQ(os[0]->CreateDevice(1), 1);
  // Low and full speed share interface 0.
  ASSERT_EQ(AttachOn(0, 101, IOUSBHostController::kSpeedLow), 2);
  EXPECT_EQ(os[0]->Controller()->Port(2)->Speed(), usbhost::kSpeedLow);
  ASSERT_EQ(AttachOn(0, 102, IOUSBHostController::kSpeedFull), 3);
  EXPECT_EQ(os[0]->Controller()->Port(3)->Speed(), usbhost::kSpeedFull);
  // SuperSpeed: interface 1, addresses 16 to 30.
  for (uint8_t n = 1; n <= kPorts; ++n) {
    ASSERT_EQ(AttachOn(1, 200 + n, IOUSBHostController::kSpeedSuper), n);
    EXPECT_EQ(os[1]->Controller()->Port(n)->Speed(), usbhost::kSpeedSuper);
    EXPECT_EQ(os[1]->CreateDevice(n), 15 + n);
    EXPECT_EQ(controller->GetImpl()->PortDeviceId(1, n), 200u + n);
  }
  EXPECT_EQ(os[0]->Controller()->Port(4)->Connected(), false);
}

TEST_F(ControllerTest, AnAttachWithoutAPortLogsEveryPortPassedOver) {
  // Powered on, ports not yet: no port state machine anywhere.
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kControllerPowerOn)), 1);
  EXPECT_FALSE(controller->AttachDevice(5, IOUSBHostController::kSpeedHigh));
  EXPECT_EQ(LoggedCount("AttachDevice_block_invoke: no state machine for port#"), 15u);
  EXPECT_TRUE(Logged("AttachDevice_block_invoke: no state machine for port#14"));

  // Port 1 powered and then off: it has a state machine but no power.
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortPowerOn, 1)), 1);
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortPowerOff, 1)), 1);
  log->Clear();
  EXPECT_FALSE(controller->AttachDevice(5, IOUSBHostController::kSpeedHigh));
  EXPECT_TRUE(Logged("AttachDevice_block_invoke: port#0 is not powered"));

  // Every port taken.
  os[0]->BringUp();
  for (int n = 1; n <= kPorts; ++n) ASSERT_EQ(AttachOn(0, 10 + n, IOUSBHostController::kSpeedFull), n);
  log->Clear();
  EXPECT_FALSE(controller->AttachDevice(99, IOUSBHostController::kSpeedFull));
  EXPECT_EQ(LoggedCount("is not in powered state (3)"), 15u);
}

TEST_F(ControllerTest, ControllerPowerOffRemovesTheDeviceOnceAndEmptiesEveryPort) {
  os[0]->BringUp();
  ASSERT_EQ(AttachOn(0, 42, IOUSBHostController::kSpeedHigh), 1);
  ASSERT_EQ(os[0]->CreateDevice(1), 1);
  ASSERT_TRUE(os[0]->CreateEndpoint(1, 0x81, 2));
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kControllerPowerOff)), 1);
  const auto removed = delegate.Calls(DelegateCall::kDeviceRemoved);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].deviceId, 42u);
  EXPECT_EQ(controller->GetImpl()->PortDeviceId(0, 1), 0u);
  EXPECT_FALSE(os[0]->Controller()->Port(1)->Powered());
  EXPECT_FALSE(controller->GetImpl()->EndpointMachine(1, 0x81));
  // The device's address is free: fresh records after power on.
  os[0]->BringUp();
  ASSERT_EQ(AttachOn(0, 43, IOUSBHostController::kSpeedHigh), 1);
  EXPECT_EQ(os[0]->CreateDevice(1), 1);
}

TEST_F(ControllerTest, PortPowerOffAndDeviceDestroyTellTheDelegate) {
  os[0]->BringUp();
  ASSERT_EQ(AttachOn(0, 42, IOUSBHostController::kSpeedHigh), 1);
  ASSERT_EQ(AttachOn(0, 43, IOUSBHostController::kSpeedHigh), 2);
  ASSERT_EQ(os[0]->CreateDevice(2), 2);
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortPowerOff, 1)), 1);
  ASSERT_EQ(delegate.Calls(DelegateCall::kDeviceRemoved).size(), 1u);
  EXPECT_EQ(delegate.Calls(DelegateCall::kDeviceRemoved)[0].deviceId, 42u);
  EXPECT_TRUE(Logged("DetachDevice_block_invoke: device 0x0000002a detached from port#1"));

  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kDeviceDestroy, 2)), 1);
  ASSERT_EQ(delegate.Calls(DelegateCall::kDeviceRemoved).size(), 2u);
  EXPECT_EQ(delegate.Calls(DelegateCall::kDeviceRemoved)[1].deviceId, 43u);
  EXPECT_EQ(controller->GetImpl()->PortDeviceId(0, 2), 0u);
  EXPECT_TRUE(os[0]->Unanswered(ScriptedOs::Make(usbhost::kDeviceStart, 2)));
}

// The system powers a port off under a device it created, then destroys that
// device: the delegate hears of the removal once, and the destroy is still
// answered.
TEST_F(ControllerTest, APortPoweredOffUnderItsDeviceRemovesTheDeviceOnce) {
  os[0]->BringUp();
  ASSERT_EQ(AttachOn(0, 42, IOUSBHostController::kSpeedHigh), 1);
  ASSERT_EQ(os[0]->CreateDevice(1), 1);
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortPowerOff, 1)), 1);
  ASSERT_EQ(delegate.Calls(DelegateCall::kDeviceRemoved).size(), 1u);
  EXPECT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kDeviceDestroy, 1)), 1);
  const auto removed = delegate.Calls(DelegateCall::kDeviceRemoved);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].deviceId, 42u);
  EXPECT_EQ(controller->GetImpl()->PortDeviceId(0, 1), 0u);
}

TEST_F(ControllerTest, DetachDisconnectsThePortAndKeepsItsRecord) {
  os[0]->BringUp();
  ASSERT_EQ(AttachOn(0, 42, IOUSBHostController::kSpeedHigh), 1);
  EXPECT_TRUE(controller->DetachDevice(77));  // nobody has it
  EXPECT_TRUE(os[0]->Controller()->Port(1)->Connected());
  const size_t seen = os[0]->Count();
  EXPECT_TRUE(controller->DetachDevice(42));
  auto disconnect =
      os[0]->WaitFor([](const Event& e) { return e.kind == Event::kPortChange && !e.connected; }, seen, kBound);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->port, 1);
  EXPECT_EQ(controller->GetImpl()->PortDeviceId(0, 1), 42u);
  EXPECT_TRUE(delegate.Calls(DelegateCall::kDeviceRemoved).empty());
  // The port takes the next device.
  EXPECT_EQ(AttachOn(0, 50, IOUSBHostController::kSpeedHigh), 1);
}

// The bridge detaches a device and attaches it again (same id) before the
// system has destroyed the old one: the new attachment takes another port,
// and the old device's destroy neither disconnects nor removes it.
TEST_F(ControllerTest, ADeviceAttachedAgainOutlivesItsOldDestroy) {
  os[0]->BringUp();
  ASSERT_EQ(AttachOn(0, 42, IOUSBHostController::kSpeedHigh), 1);
  ASSERT_EQ(os[0]->CreateDevice(1), 1);
  ASSERT_TRUE(controller->DetachDevice(42));
  ASSERT_EQ(AttachOn(0, 42, IOUSBHostController::kSpeedHigh), 2);
  EXPECT_TRUE(Logged("AttachDevice_block_invoke: port#0 still holds device 0x1"));
  ASSERT_EQ(os[0]->CreateDevice(2), 2);

  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kDeviceDestroy, 1)), 1);
  EXPECT_TRUE(delegate.Calls(DelegateCall::kDeviceRemoved).empty());
  EXPECT_EQ(controller->GetImpl()->PortDeviceId(0, 1), 0u);
  EXPECT_EQ(controller->GetImpl()->PortDeviceId(0, 2), 42u);
  EXPECT_TRUE(os[0]->Controller()->Port(2)->Connected());

  // A detach now finds the device where it is connected.
  ASSERT_EQ(AttachOn(0, 43, IOUSBHostController::kSpeedHigh), 1);
  ASSERT_EQ(os[0]->CreateDevice(1), 1);
  ASSERT_TRUE(controller->DetachDevice(43));
  ASSERT_TRUE(controller->DetachDevice(42));
  EXPECT_FALSE(os[0]->Controller()->Port(2)->Connected());
  // Each device's own destroy tells the delegate, once.
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kDeviceDestroy, 2)), 1);
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kDeviceDestroy, 1)), 1);
  const auto removed = delegate.Calls(DelegateCall::kDeviceRemoved);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].deviceId, 42u);
  EXPECT_EQ(removed[1].deviceId, 43u);
}

TEST_F(ControllerTest, APortResetOfADeviceReachesTheDelegate) {
  os[0]->BringUp();
  ASSERT_EQ(AttachOn(0, 42, IOUSBHostController::kSpeedHigh), 1);
  // Before the device exists the reset stays with the port.
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortReset, 1)), 1);
  EXPECT_TRUE(delegate.Calls(DelegateCall::kResetPort).empty());
  ASSERT_EQ(os[0]->CreateDevice(1), 1);
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortReset, 1)), 1);
  auto reset = delegate.Calls(DelegateCall::kResetPort);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].port, 1u);
  EXPECT_EQ(reset[0].deviceId, 42u);
  // Suspend and resume move the link.
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortSuspend, 1)), 1);
  EXPECT_EQ(os[0]->Controller()->Port(1)->PortState(), usbhost::kPortSuspended);
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortResume, 1)), 1);
  EXPECT_EQ(os[0]->Controller()->Port(1)->PortState(), usbhost::kPortActive);
  ASSERT_EQ(os[0]->Status(ScriptedOs::Make(usbhost::kPortDisable, 1)), 1);
  EXPECT_EQ(os[0]->Controller()->Port(1)->LinkState(), usbhost::kLinkDisabled);
}

TEST_F(ControllerTest, FrameNumberFollowsAnUpdatedFrame) {
  os[0]->BringUp();
  const size_t seen = os[0]->Count();
  auto reply = os[0]->Command(ScriptedOs::Make(usbhost::kControllerFrameNumber));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 1);
  auto updated = os[0]->WaitFor([](const Event& e) { return e.kind == Event::kFrameUpdate; }, seen, kBound);
  ASSERT_TRUE(updated);
  // The updated frame lies 8 frames back (or at 0 right after the start),
  // each frame's time one millisecond after the one before.
  EXPECT_LE(updated->frame, reply->frame);
  EXPECT_LE(reply->frame - updated->frame, 8u);
  EXPECT_EQ(reply->timestamp - updated->timestamp, (reply->frame - updated->frame) * 1000000);
  EXPECT_TRUE(Logged("ProcessControllerFrameNumber: respondToCommand: numFrames"));
}

}  // namespace

namespace {

// The system commands a controller interface as soon as it is published,
// before Startup has returned: the first command is answered, not dropped
// as one for a controller that was shut down. The watcher sends it from
// inside the publication and gives the queue a moment to (wrongly) run it
// before the interface is recorded.
TEST(ControllerStartupTest, CommandSentAsTheInterfaceIsPublishedIsAnswered) {
  LogCapture& log = LogCapture::Get(nuvo::kLogChannel);
  RecordingDelegate delegate;
  std::unique_ptr<ScriptedOs> first;
  const usbhost::Message powerOn = ScriptedOs::Make(usbhost::kControllerPowerOn);
  const uint64_t watch = usbhost::Registry::Watch(
      [&](const usbhost::ControllerInterface::Ptr& published, uint64_t) {
        if (!published || first) return;
        first = std::make_unique<ScriptedOs>(published);
        // A bounded look for a wrong early answer; never a wait the test relies on.
        first->Command(powerOn, std::chrono::milliseconds(200));
      },
      false);
  {
    IOUSBHostController controller(&delegate);
    delegate.controller = &controller;
    ASSERT_TRUE(controller.Startup(kPorts));
    ASSERT_TRUE(first);
    const std::optional<Event> reply = first->WaitFor(
        [&](const Event& e) { return e.kind == Event::kCommandReply && e.message == powerOn; }, 0, kBound);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 1);
    EXPECT_TRUE(log.Find("for a controller that was shut down").empty());
    usbhost::Registry::Unwatch(watch);
    first.reset();
  }
}

}  // namespace
