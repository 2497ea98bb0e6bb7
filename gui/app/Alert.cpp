/*
 * Builds the application's alerts, runs them and carries out what the chosen button stands for.
 * Each named alert looks up its texts, fills placeholders and ends in Alert::runModal(), which
 * asks whichever presenter is installed at that moment. The button value comes back the same way,
 * and only a matching value opens the support page or starts a mail. The installed presenter is
 * one pointer shared by the whole process, which ScopedAlertPresenter sets and restores.
 */
#include "gui/app/Alert.h"

#include "common/core/Logging.h"
#include "gui/app/NexalisSite.h"
#include "gui/app/Workspace.h"
#include "gui/base/Localizer.h"
#include "gui/base/StringHelpers.h"
#include "gui/model/TeamInfo.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;

std::string text(const char* key) { return Localizer::localizedStringForKey(key); }

class NoAlertPresenter final : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override {
    NX_LOGGER(kLogChannel);
    logger.Warning("No window to show the alert '%s': %s", alert.messageText.c_str(), alert.informativeText.c_str());
    // This value equals neither button's, so callers that compare with a button do nothing
    // further.
    return kAlertNotShown;
  }
};

// Not owned; null means that the logging fallback is used.
AlertPresenter* installed = nullptr;

// The title is a key but the message is finished text, because the no-driver alert may have to
// fill in a name first.
void runCriticalContactSupportAlert(const char* titleKey, const std::string& message) {
  Alert::runContactSupportAlertWithTitle(text(titleKey), message, AlertStyle::critical);
}

}  // namespace

int Alert::runModal() const { return CurrentAlertPresenter().runModal(*this); }

Alert Alert::alertWithTitle(const std::string& title, const std::string& text) {
  Alert alert;
  alert.messageText = title;
  alert.informativeText = text;
  return alert;
}

Alert Alert::alertWithTitle(const std::string& title, const std::string& text, const std::string& defaultButton,
                            const std::optional<std::string>& secondButton) {
  Alert alert = alertWithTitle(title, text);
  alert.buttons.push_back(defaultButton);
  if (secondButton) alert.buttons.push_back(*secondButton);
  return alert;
}

void Alert::runOkAlertWithTitle(const std::string& title, const std::string& text) {
  // The full qualification is needed: the parameter named text hides the lookup function here.
  alertWithTitle(title, text, ::nexalis::gui::text("ok-button"), std::nullopt).runModal();
}

void Alert::runContactSupportAlertWithTitle(const std::string& title, const std::string& text, AlertStyle style) {
  Alert alert =
      alertWithTitle(title, text, ::nexalis::gui::text("ok-button"), ::nexalis::gui::text("contact-support-button"));
  alert.style = style;
  if (alert.runModal() == kAlertSecondButtonReturn) NexalisSite::contactSupport();
}

void Alert::runUserBannedAlert() { runCriticalContactSupportAlert("login-failed-title", text("login-failed-text")); }

void Alert::runNoDriverAlertUsb(bool usb, const std::optional<std::string>& remoteNodeName) {
  std::string message;
  // The presence of a name picks the remote texts: usb with "Lab" uses "no-driver-usb-remote", usb
  // without a name "no-driver-usb-local".
  if (remoteNodeName) {
    message = replacingPlaceholder(text(usb ? "no-driver-usb-remote" : "no-driver-serial-remote"), "{name}",
                                   remoteNodeName);
  } else {
    message = text(usb ? "no-driver-usb-local" : "no-driver-serial-local");
  }
  runCriticalContactSupportAlert("no-driver-title", message);
}

void Alert::runRemoveQRVAlert() { runCriticalContactSupportAlert("remove-qrv-title", text("remove-qrv-text")); }

void Alert::runRemoveNexalisAlert() {
  runCriticalContactSupportAlert("remove-nexalis.title", text("remove-nexalis.text"));
}

void Alert::runInviteAlert_unknownUser(const std::string& email) {
  // A mail is offered only to a text that is an address.
  if (!isValidEmailAddress(email)) {
    runOkAlertWithTitle(text("invite/add-user.title"),
                        replacingPlaceholder(text("invite/add-user.text"), "{email}", email));
    return;
  }
  const Alert alert = alertWithTitle(text("invite/add-user.title"),
                                     replacingPlaceholder(text("invite/add-user.text"), "{email}", email),
                                     text("invite/add-user/send-email.button"), Localizer::cancelButtonTitle());
  if (alert.runModal() == kAlertFirstButtonReturn) CurrentWorkspace().composeMail(email);
}

void Alert::runInviteAlert_cantInviteSelf() {
  runOkAlertWithTitle(text("invite/myself.title"), text("invite/myself.text"));
}

void Alert::runInviteAlreadyAddedAlert_user(const std::string& email, bool accepted) {
  const char* key = accepted ? "invite/already-added.alert/accepted.text" : "invite/already-added.alert/sent.text";
  // The text names a team member by nick, for instance "@bob", and anyone else by the address as
  // given.
  runOkAlertWithTitle(text("invite/already-added.alert/.title"),
                      replacingPlaceholder(text(key), "{email}", TeamInfo::teamInfo().emailToNick(email)));
}

AlertPresenter& CurrentAlertPresenter() {
  static NoAlertPresenter none;
  return installed ? *installed : none;
}

// Remembers the presenter in force so that installations can nest. They must end in reverse order,
// or a destructor would put back a presenter that is no longer meant to be installed.
ScopedAlertPresenter::ScopedAlertPresenter(AlertPresenter& presenter) : previous_(installed) {
  installed = &presenter;
}

ScopedAlertPresenter::~ScopedAlertPresenter() { installed = previous_; }

}  // namespace nexalis::gui
