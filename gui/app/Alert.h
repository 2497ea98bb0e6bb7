// The application's standard alerts. An Alert is a plain description (title,
// text, button titles, style); running it goes through the installed
// AlertPresenter, which the windowing side implements with a modal dialog and
// tests replace. Titles and texts of the named alerts are localisation keys
// looked up here; texts passed in are shown as given.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nexalis::gui {

enum class AlertStyle { warning = 0, informational = 1, critical = 2 };

constexpr int kAlertFirstButtonReturn = 1000;
constexpr int kAlertSecondButtonReturn = 1001;
// What a run answers when no presenter could show the alert: no button.
constexpr int kAlertNotShown = 0;

struct Alert {
  std::string messageText;      // the title
  std::string informativeText;  // the text
  // Ready titles, first button first; an alert without buttons shows one
  // "OK" button that answers the first-button value.
  std::vector<std::string> buttons;
  AlertStyle style = AlertStyle::warning;

  // Runs the alert modally through the installed presenter and answers the
  // button (kAlertFirstButtonReturn, kAlertSecondButtonReturn).
  int runModal() const;

  static Alert alertWithTitle(const std::string& title, const std::string& text);
  static Alert alertWithTitle(const std::string& title, const std::string& text, const std::string& defaultButton,
                              const std::optional<std::string>& secondButton);

  static void runOkAlertWithTitle(const std::string& title, const std::string& text);
  // "OK" and "Contact Support"; the second opens the support page.
  static void runContactSupportAlertWithTitle(const std::string& title, const std::string& text, AlertStyle style);
  static void runUserBannedAlert();
  static void runNoDriverAlertUsb(bool usb, const std::optional<std::string>& remoteNodeName);
  static void runRemoveQRVAlert();
  static void runRemoveNexalisAlert();
  // Offers to write to the address; the first button starts the mail. A
  // text that is not an address gets the same texts with an OK button only.
  static void runInviteAlert_unknownUser(const std::string& email);
  static void runInviteAlert_cantInviteSelf();
  static void runInviteAlreadyAddedAlert_user(const std::string& email, bool accepted);
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Shows the alert modally; answers the button the user chose.
  virtual int runModal(const Alert& alert) = 0;
};

// The installed presenter; until one is installed, one that logs the alert
// and answers kAlertNotShown.
AlertPresenter& CurrentAlertPresenter();

class ScopedAlertPresenter {
 public:
  explicit ScopedAlertPresenter(AlertPresenter& presenter);
  ~ScopedAlertPresenter();
  ScopedAlertPresenter(const ScopedAlertPresenter&) = delete;
  ScopedAlertPresenter& operator=(const ScopedAlertPresenter&) = delete;

 private:
  AlertPresenter* previous_;
};

}  // namespace nexalis::gui
