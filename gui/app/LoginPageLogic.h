// The log-in page's decisions without a toolkit: which input may be sent (an
// e-mail address with a password, or an access token), when the log-in
// button is enabled and the password row shown, when a token is sent by
// itself, the log-in through the bridge and what each result code does.
// The Qt page (gui/qt/NXLoginPageController) is its view. Main thread only.
//
// A token typed into the e-mail field is sent by itself only after a pause
// with the text unchanged: a 40-character token typed key by key is already
// a valid 32-character token half way, and must not be sent then. A pasted
// token is sent at once.
#pragma once

#include <json/value.h>

#include <chrono>
#include <functional>
#include <string>

#include "gui/app/OperationRunner.h"
#include "gui/rx/Disposable.h"
#include "gui/rx/MainQueue.h"
#include "gui/rx/Signal.h"

namespace nexalis::gui {

// What the e-mail field holds.
enum class LoginInput { none, email, token };
LoginInput ClassifyLoginInput(const std::string& text);

// At least 4 characters and no space.
bool IsValidLoginPassword(const std::string& password);

// An e-mail address with a valid password, or a token (any password).
bool LoginButtonEnabled(const std::string& email, const std::string& password);

// Longer than the library takes for a log-in: neither an address nor a
// token, however it goes on.
bool IsTooLongForLogin(const std::string& text);

// How a text came into a field.
enum class LoginTextChange {
  typed,   // a person's key press (one character at a time)
  pasted,  // several characters at once (a paste, a drop)
  byCode,  // the program set it
};

// The page's controls as the logic drives them.
class LoginPageView {
 public:
  virtual ~LoginPageView() = default;
  virtual std::string emailText() const = 0;
  virtual std::string passwordText() const = 0;
  virtual void setEmailText(const std::string& text) = 0;
  virtual void setPasswordText(const std::string& text) = 0;
  virtual void setLoginEnabled(bool enabled) = 0;
  // Shown and enabled, or hidden and disabled (label and field).
  virtual void setPasswordRowShown(bool shown) = 0;
  virtual void notifyError(const std::string& text) = 0;
  virtual void notifyInfo(const std::string& text) = 0;
  virtual void hideNotificationArea() = 0;
  // The password field takes the keyboard focus (a wrong password).
  virtual void indicatePasswordError() = 0;
  // Runs the bridge command as the page's operation (controls disabled,
  // indicator turning) with the handlers by result code.
  virtual rx::Disposable runOperation(const std::string& name, const rx::Signal<Json::Value>& command,
                                      OperationHandlers handlers) = 0;
  virtual bool operationRunning() const = 0;
};

class LoginPageLogic {
 public:
  // How long a typed token must stay unchanged before it is sent.
  static constexpr std::chrono::milliseconds kTokenTypingPause{700};

  struct Services {
    std::function<bool()> bridgeStarted;
    std::function<rx::Signal<Json::Value>(const std::string& email, const std::string& password)> loginWithEmail;
    std::function<rx::Signal<Json::Value>(const std::string& token)> loginWithToken;
    // The daemon is not running yet: its setup runs first.
    std::function<void()> installDaemon;
    std::function<void()> activateUpgrade;
    // The splash page in its "connecting" state.
    std::function<void()> showConnecting;
    std::chrono::milliseconds tokenTypingPause = kTokenTypingPause;
    // Where the pause is timed (nullptr: rx::Main() at each use).
    rx::MainQueue* mainQueue = nullptr;
  };

  LoginPageLogic(LoginPageView& view, Services services);
  ~LoginPageLogic();
  LoginPageLogic(const LoginPageLogic&) = delete;
  LoginPageLogic& operator=(const LoginPageLogic&) = delete;

  // Every change of the e-mail field's text.
  void emailChanged(LoginTextChange how);
  // Every change of the password field's text.
  void passwordChanged();
  // The log-in button, and the page choice after a first-run setup.
  void login();
  // The page is left: only an e-mail address is kept in the model; the
  // e-mail field is emptied.
  void pageWillHide();

  // The handlers by result code (the operation's built-in ones excepted).
  OperationHandlers handlers(const std::string& operation, const std::string& typed);

  static constexpr char kOperationName[] = "login:";

 private:
  void updateControls();
  void succeeded(const std::string& operation, const std::string& typed, const Json::Value& result);
  rx::MainQueue& queue() const;

  LoginPageView& view_;
  Services services_;
  rx::Disposable pendingToken_;
  rx::Disposable operation_;
  // The notice that the e-mail field's text is too long is shown.
  bool tooLongShown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nexalis::gui
