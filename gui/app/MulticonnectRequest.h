// What the multi-connection request wizard decides without a toolkit: its
// three pages and their looks, the dongles it offers, when its button may be
// pressed, the request's parameters and the sending of the request with its
// outcome.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nexalis::gui {

class Device;
class NexalisDll;

// The page shown; the raw value is the page's index.
enum class MCWizardState : int { chooseDongle = 0, contactDetails = 1, requestSent = 2 };
// The page of a raw value; none for any value but 0, 1 and 2.
std::optional<MCWizardState> mcWizardStateFromRaw(int raw);

// What shows on a page.
struct MCWizardPage {
  enum class FirstResponder { dongleList, emailField, button };
  const char* indicatorImage;  // named image
  const char* headerKey;       // localisation key; nullptr: the device's name
  const char* buttonKey;       // localisation key of the button's title
  FirstResponder firstResponder;
};
const MCWizardPage& mcWizardPage(MCWizardState state);

// The header of the last page when nothing went out or the request failed.
inline constexpr char kMCWizardRequestFailedKey[] = "mcwizard/request-failed";

// The single-connection dongles of the node's devices, in the node's order.
std::vector<std::shared_ptr<Device>> singleConnectionDongles(const std::vector<std::shared_ptr<Device>>& nodeDevices);

// Whether the button may be pressed: on the contact page only with a device
// to ask about and a valid e-mail address; on the other pages always.
bool mcWizardButtonEnabled(MCWizardState state, bool hasDevice, const std::string& email);

// What the user entered.
struct MulticonnectRequestFields {
  std::string email;
  std::string program;
  std::string developer;
  bool willHelp = false;
};

// The template parameters of the request: the device's own facts, then
// "real_email" and "software_name" when given, the developer as
// "software_url" when it is a URL text (isURLString) or else as
// "software_vendor" when not empty, and "will_help" always.
Json::Value multiconnectRequest(const Device& device, const MulticonnectRequestFields& fields);

// Hands the request about the device to the bridge. False when nothing went
// out (no device, no bridge): `finished` is not called then. Otherwise
// `finished` is called once when the answer comes: true for the result word
// "OK", false for any other word, a failed command or a broken link (each
// logged at warning level).
bool sendMulticonnectRequest(NexalisDll* bridge, const Device* device, const MulticonnectRequestFields& fields,
                             std::function<void(bool sent)> finished);

}  // namespace nexalis::gui
