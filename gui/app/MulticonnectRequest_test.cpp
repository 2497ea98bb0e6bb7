/*
 * Checks the page table, the button rule, the dongle filter and the request's parameters as plain
 * functions, then the sending against a harness with a fake library. In the sending tests a
 * request enters through the harness's bridge and reaches the fake once the queue is run. A
 * replayed command_result event with the matching command id then brings the answer back to the
 * callback. The ids are written out by the tests, which count on the first command of a new
 * harness having id 1.
 */
#include "gui/app/MulticonnectRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/model/Device.h"
#include "gui/model/Node.h"
#include "gui/testing/ModelTesting.h"
#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using Testing::ModelHarness;

TEST(MCWizardPagesTest, StatesAndPages) {
  EXPECT_EQ(mcWizardStateFromRaw(0), MCWizardState::chooseDongle);
  EXPECT_EQ(mcWizardStateFromRaw(1), MCWizardState::contactDetails);
  EXPECT_EQ(mcWizardStateFromRaw(2), MCWizardState::requestSent);
  // The two refused values lie directly beside the valid range, so a bound that is off by one
  // shows up here.
  EXPECT_EQ(mcWizardStateFromRaw(-1), std::nullopt);
  EXPECT_EQ(mcWizardStateFromRaw(3), std::nullopt);

  const MCWizardPage& first = mcWizardPage(MCWizardState::chooseDongle);
  EXPECT_STREQ(first.indicatorImage, "request_page_indicator_1");
  EXPECT_STREQ(first.headerKey, "mcwizard/help-us-help-u");
  EXPECT_STREQ(first.buttonKey, "mcwizard/continue.button");
  EXPECT_EQ(first.firstResponder, MCWizardPage::FirstResponder::dongleList);
  const MCWizardPage& second = mcWizardPage(MCWizardState::contactDetails);
  EXPECT_STREQ(second.indicatorImage, "request_page_indicator_2");
  EXPECT_EQ(second.headerKey, nullptr);
  EXPECT_STREQ(second.buttonKey, "mcwizard/send.button");
  EXPECT_EQ(second.firstResponder, MCWizardPage::FirstResponder::emailField);
  const MCWizardPage& third = mcWizardPage(MCWizardState::requestSent);
  // The number in the image's name does not follow the page index: the page with index 2 uses
  // indicator 4.
  EXPECT_STREQ(third.indicatorImage, "request_page_indicator_4");
  EXPECT_STREQ(third.headerKey, "mcwizard/request-sent");
  EXPECT_STREQ(third.buttonKey, "mcwizard/done.button");
  EXPECT_EQ(third.firstResponder, MCWizardPage::FirstResponder::button);
}

TEST(MCWizardPagesTest, SendNeedsADeviceAndAValidAddress) {
  struct Case {
    MCWizardState state;
    bool hasDevice;
    const char* email;
    bool enabled;
  };
  // The second to fifth rows each break one condition of the contact page. The address with a
  // trailing space shows that the text is checked as entered, without trimming. The last two rows
  // show that the other pages ignore both the device and the address.
  const Case cases[] = {
      {MCWizardState::contactDetails, true, "me@example.com", true},
      {MCWizardState::contactDetails, false, "me@example.com", false},
      {MCWizardState::contactDetails, true, "", false},
      {MCWizardState::contactDetails, true, "me@example", false},
      {MCWizardState::contactDetails, true, "me@example.com ", false},
      {MCWizardState::chooseDongle, false, "", true},
      {MCWizardState::requestSent, false, "not an address", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.email) + (c.hasDevice ? " with device" : " without device"));
    EXPECT_EQ(mcWizardButtonEnabled(c.state, c.hasDevice, c.email), c.enabled);
  }
}

TEST(MCWizardPagesTest, OnlySingleConnectionDonglesAreOffered) {
  auto node = std::make_shared<Node>("L");
  std::vector<std::shared_ptr<Device>> devices;
  // Two matching devices with another kind between them, so the result shows the kept order as
  // well as the filter.
  for (auto [id, mode] : {std::pair{"a", DongleMode::notDongle}, std::pair{"b", DongleMode::singleConnection},
                          std::pair{"c", DongleMode::multiConnection}, std::pair{"d", DongleMode::singleConnection}}) {
    devices.push_back(std::make_shared<Device>(id, node));
    devices.back()->dongleMode = mode;
  }
  // A list may hold null entries; the filter has to skip this one without reading its mode.
  devices.push_back(nullptr);
  std::vector<std::string> ids;
  for (const auto& device : singleConnectionDongles(devices)) ids.push_back(device->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d"}));
}

TEST(MulticonnectRequestTest, ParametersFromTheFields) {
  auto node = std::make_shared<Node>("L");
  // A device without USB facts adds no keys of its own, so the expected objects hold only what
  // comes from the fields.
  Device plain("d", node);
  struct Case {
    MulticonnectRequestFields fields;
    const char* json;
  };
  // The rows cover all fields, no fields, and the split between URL and vendor, where a space or
  // quotes make the text a vendor. The last row passes "x" as the address: building the request
  // does not check it, since that is left to mcWizardButtonEnabled.
  const Case cases[] = {
      {{"me@example.com", "CAD Pro", "Acme Soft", true},
       R"({"real_email": "me@example.com", "software_name": "CAD Pro", "software_vendor": "Acme Soft",
           "will_help": true})"},
      {{"", "", "", false}, R"({"will_help": false})"},
      {{"", "", "acme", false}, R"({"software_url": "acme", "will_help": false})"},
      {{"", "", "www.acme.example", false}, R"({"software_url": "www.acme.example", "will_help": false})"},
      {{"", "", "https://acme.example/cad", false}, R"({"software_url": "https://acme.example/cad", "will_help": false})"},
      {{"", "", "Acme \"Soft\"", false}, R"({"software_vendor": "Acme \"Soft\"", "will_help": false})"},
      {{"x", "", "", false}, R"({"real_email": "x", "will_help": false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Compared as parsed values, so the order of keys and the spacing of the text do not matter.
    EXPECT_EQ(multiconnectRequest(plain, c.fields), nexalis::Testing::ParseJson(c.json));
  }
}

// Gives each test its own harness with one reported USB device, and helpers to answer a command
// and to read what reached the library.
class MulticonnectSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The numbers under usb_info differ from one another, so a mix-up of two facts in the request
    // would be noticed.
    harness.report(R"({"id_comp": "L", "status": "online", "local": true, "devices": [
        {"id_device": "k", "kind": "usbdevice", "name": "Key", "status": "lok",
         "usb_info": {"class": 255, "sub_class": 1, "protocol": 2, "id_vendor": 1321, "id_product": 7,
                      "id_revision": 256}}]})");
    device = harness.device("L", "k");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the device
    // without checking it again.
    ASSERT_TRUE(device);
  }

  // The result is pasted into the event as it stands, so it must be JSON text itself; a string
  // would need its own quotes. The status is fixed to "finished".
  void answer(int commandId, const std::string& result) {
    harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(commandId) +
                       R"(, "status": "finished", "parameters": {}, "result": )" + result + "}]");
  }

  // Reads the fake's record anew at each call. Argument 0 is the template's name and argument 1
  // the parameters as JSON text.
  std::vector<Testing::FakeNxApi::Call> sent() { return harness.fake.callsOf("NX_SendEmailAsync"); }

  ModelHarness harness;
  std::shared_ptr<Device> device;
};

TEST_F(MulticonnectSendTest, TheDevicesFactsTravelWithTheTemplate) {
  std::vector<bool> outcomes;
  ASSERT_TRUE(sendMulticonnectRequest(&harness.bridge, device.get(), {"me@example.com", "CAD", "Acme Soft", false},
                                      [&](bool ok) { outcomes.push_back(ok); }));
  harness.queue.runPending();
  // Fatal on purpose: the lines below index the first call.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].arguments[0], "dongle_multiconnect_request");
  // The device's facts from SetUp come back under the template's names, for example id_vendor 1321
  // as dev_vid, next to the entered fields.
  EXPECT_EQ(nexalis::Testing::ParseJson(sent()[0].arguments[1]),
            nexalis::Testing::ParseJson(R"({"dev_name": "Key", "dev_vid": 1321, "dev_pid": 7, "dev_rev": 256,
                "dev_class": 255, "dev_subclass": 1, "dev_protocol": 2, "real_email": "me@example.com",
                "software_name": "CAD", "software_vendor": "Acme Soft", "will_help": false})"));
  // Sending alone reports nothing; the outcome waits for the answer.
  EXPECT_TRUE(outcomes.empty());
  answer(1, R"({"error": "OK"})");
  EXPECT_EQ(outcomes, std::vector<bool>{true});
}

TEST_F(MulticonnectSendTest, OutcomeOfTheAnswer) {
  struct Case {
    const char* status;
    const char* result;
    bool ok;
  };
  // Only the exact word "OK" counts as success. Another word, an object without the word, a result
  // that is no object and a command that timed out all end as false.
  const Case cases[] = {
      {"finished", R"({"error": "OK"})", true},
      {"finished", R"({"error": "server_error"})", false},
      {"finished", R"({"error": "busy", "errmsg": "refused"})", false},
      {"finished", R"({})", false},
      {"finished", R"("text")", false},
      {"timeout", R"({})", false},
  };
  // Goes up by one with each request, because all rows share one harness and each answer must
  // carry the id of its own command.
  int commandId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    std::vector<bool> outcomes;
    ASSERT_TRUE(sendMulticonnectRequest(&harness.bridge, device.get(), {},
                                        [&](bool ok) { outcomes.push_back(ok); }));
    harness.queue.runPending();
    // Built here and not with answer(), which cannot set the status.
    harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(commandId++) +
                       R"(, "status": ")" + c.status + R"(", "parameters": {}, "result": )" + c.result + "}]");
    // Comparing the whole list also proves that the callback ran exactly once.
    EXPECT_EQ(outcomes, std::vector<bool>{c.ok});
  }
}

TEST_F(MulticonnectSendTest, NothingGoesOutWithoutDeviceOrBridgeAndARefusalFails) {
  bool called = false;
  EXPECT_FALSE(sendMulticonnectRequest(&harness.bridge, nullptr, {}, [&](bool) { called = true; }));
  EXPECT_FALSE(sendMulticonnectRequest(nullptr, device.get(), {}, [&](bool) { called = true; }));
  // Runs whatever might have been queued, so the two checks below would see a late callback or
  // call.
  harness.queue.runPending();
  EXPECT_FALSE(called);
  EXPECT_TRUE(sent().empty());

  // The library refuses the call: the command fails at once.
  harness.fake.setNextCommandId(0);
  std::vector<bool> outcomes;
  // True here although the library refuses: the request was handed over, so the failure arrives
  // through the callback once the queue runs.
  EXPECT_TRUE(sendMulticonnectRequest(&harness.bridge, device.get(), {}, [&](bool ok) { outcomes.push_back(ok); }));
  harness.queue.runPending();
  EXPECT_EQ(outcomes, std::vector<bool>{false});
}

}  // namespace
}  // namespace nexalis::gui
