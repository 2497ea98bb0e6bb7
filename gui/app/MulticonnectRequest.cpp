/*
 * Holds what a three-page request wizard decides and sends the finished request through the
 * bridge. The page functions are plain lookups and checks without state. For the sending, the
 * device and the entered fields become one JSON object, the bridge's answer is subscribed to, and
 * whatever comes back is reduced to one bool. What a pending request needs lives in the callbacks
 * handed to that subscription.
 */
#include "gui/app/MulticonnectRequest.h"

#include "common/core/Logging.h"
#include "gui/base/StringHelpers.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/bridge/Vocabulary.h"
#include "gui/model/Device.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;

// Indexed by the raw value of MCWizardState, so the rows must stay in the order of the
// enumerators. A new state needs a row here and a new upper bound in mcWizardStateFromRaw.
constexpr MCWizardPage kPages[] = {
    {"request_page_indicator_1", "mcwizard/help-us-help-u", "mcwizard/continue.button",
     MCWizardPage::FirstResponder::dongleList},
    {"request_page_indicator_2", nullptr, "mcwizard/send.button", MCWizardPage::FirstResponder::emailField},
    {"request_page_indicator_4", "mcwizard/request-sent", "mcwizard/done.button",
     MCWizardPage::FirstResponder::button},
};

std::string describe(const rx::Error& error) {
  return "domain=" + error.domain + " code=" + std::to_string(error.code);
}

}  // namespace

std::optional<MCWizardState> mcWizardStateFromRaw(int raw) {
  if (raw < 0 || raw > static_cast<int>(MCWizardState::requestSent)) return std::nullopt;
  return static_cast<MCWizardState>(raw);
}

// The state indexes the table unchecked, so it must be one of the enumerators; an integer from
// outside goes through mcWizardStateFromRaw first.
const MCWizardPage& mcWizardPage(MCWizardState state) { return kPages[static_cast<int>(state)]; }

std::vector<std::shared_ptr<Device>> singleConnectionDongles(const std::vector<std::shared_ptr<Device>>& nodeDevices) {
  std::vector<std::shared_ptr<Device>> kept;
  for (const auto& device : nodeDevices) {
    if (device && device->dongleMode == DongleMode::singleConnection) kept.push_back(device);
  }
  return kept;
}

bool mcWizardButtonEnabled(MCWizardState state, bool hasDevice, const std::string& email) {
  if (state != MCWizardState::contactDetails) return true;
  return hasDevice && isValidEmailAddress(email);
}

Json::Value multiconnectRequest(const Device& device, const MulticonnectRequestFields& fields) {
  Json::Value parameters = device.deviceInfo();
  // String keys can be added only to an object or a null value, so any other kind is replaced
  // before the first assignment below.
  if (!parameters.isObject()) parameters = Json::Value(Json::objectValue);
  if (!fields.email.empty()) parameters[NexalisKey_Params_RealEmail] = fields.email;
  if (!fields.program.empty()) parameters[NexalisKey_Params_SoftwareName] = fields.program;
  // The URL test comes first and also accepts a bare word such as "acme". Only text it rejects,
  // such as "Acme Soft", becomes the vendor, so this step sets at most one of the two keys.
  if (isURLString(fields.developer)) {
    parameters[NexalisKey_Params_SoftwareUrl] = fields.developer;
  } else if (!fields.developer.empty()) {
    parameters[NexalisKey_Params_SoftwareVendor] = fields.developer;
  }
  parameters[NexalisKey_Params_WillHelp] = fields.willHelp;
  return parameters;
}

bool sendMulticonnectRequest(NexalisDll* bridge, const Device* device, const MulticonnectRequestFields& fields,
                             std::function<void(bool sent)> finished) {
  NX_LOGGER(kLogChannel);
  if (device == nullptr) {
    logger.Warning("No multiconnect request sent: no device chosen");
    return false;
  }
  if (bridge == nullptr) {
    logger.Warning("No multiconnect request sent: no bridge");
    return false;
  }
  // Both callbacks below hold copies of report; the shared pointer makes them use up one and the
  // same function.
  auto done = std::make_shared<std::function<void(bool)>>(std::move(finished));
  auto report = [done](bool sent) {
    if (!*done) return;
    // Taken out and cleared before the call, so a second report, even one made from inside the
    // call, finds nothing to run. The explicit null is needed because a moved-from std::function
    // need not be empty.
    auto call = std::move(*done);
    *done = nullptr;
    call(sent);
  };
  bridge->sendMulticonnectRequest(multiconnectRequest(*device, fields))
      .subscribe(
          [report](const Json::Value& result) {
            NX_LOGGER(kLogChannel);
            // Looking up a key in a value that is not an object, such as a plain text, is an error
            // in JsonCpp, hence the check. The const lookup gives null for a missing key and adds
            // nothing.
            const Json::Value& word =
                result.isObject() ? result[NexalisKey_CmdResult_Error] : Json::Value::nullSingleton();
            if (word.isString() && word.asString() == NexalisError_Ok) {
              logger.Info("Multiconnect request sent successfully");
              report(true);
              return;
            }
            logger.Warning("Failed to send multiconnect request: %s",
                           word.isString() ? word.asString().c_str() : "no result word");
            report(false);
          },
          [report](const rx::Error& error) {
            NX_LOGGER(kLogChannel);
            logger.Warning("Failed to send multiconnect request: %s", describe(error).c_str());
            report(false);
          });
  return true;
}

}  // namespace nexalis::gui
