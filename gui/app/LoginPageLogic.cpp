/*
 * Decides what the log-in page sends and how it answers. Field changes pass through
 * updateControls(), and a token in the e-mail field may lead to login() by itself, at once or
 * after a pause. login() classifies the text, builds the matching command and hands it to the view
 * with the table from handlers(); success ends in succeeded(), which fills the model and logs it
 * in. The pending token send, the running operation and the flag for the too-long notice are the
 * state shared between these steps.
 */
#include "gui/app/LoginPageLogic.h"

#include "control/flat/NxLib.h"
#include "gui/app/Alert.h"
#include "gui/app/AppLog.h"
#include "gui/app/NexalisSite.h"
#include "gui/base/Localizer.h"
#include "gui/base/StringHelpers.h"
#include "gui/bridge/Vocabulary.h"
#include "gui/model/Model.h"

namespace nexalis::gui {

namespace {

constexpr size_t kMinPasswordLength = 4;  // characters

std::string Text(const std::string& key) { return Localizer::localizedStringForKey(key); }

}  // namespace

LoginInput ClassifyLoginInput(const std::string& text) {
  // The address test comes first, so a text that passed both tests would count as an address.
  if (isValidEmailAddress(text)) return LoginInput::email;
  if (isValidToken(text, true)) return LoginInput::token;
  return LoginInput::none;
}

bool IsValidLoginPassword(const std::string& password) {
  return password.size() >= kMinPasswordLength && password.find(' ') == std::string::npos;
}

bool LoginButtonEnabled(const std::string& email, const std::string& password) {
  switch (ClassifyLoginInput(email)) {
    case LoginInput::email:
      return IsValidLoginPassword(password);
    case LoginInput::token:
      return true;
    case LoginInput::none:
      return false;
  }
  return false;
}

LoginPageLogic::LoginPageLogic(LoginPageView& view, Services services)
    : view_(view), services_(std::move(services)) {}

// The view and the posted callback can outlast this object. The flag is cleared before anything is
// disposed, so a callback that still runs returns without touching the members.
LoginPageLogic::~LoginPageLogic() {
  *alive_ = false;
  pendingToken_.dispose();
  operation_.dispose();
}

rx::MainQueue& LoginPageLogic::queue() const {
  return services_.mainQueue != nullptr ? *services_.mainQueue : rx::Main();
}

// Counts bytes, not characters; a text of exactly the limit is still accepted.
bool IsTooLongForLogin(const std::string& text) { return text.size() > NX_MAX_LOGIN_EMAIL_BYTES; }

void LoginPageLogic::updateControls() {
  const std::string email = view_.emailText();
  view_.setPasswordRowShown(ClassifyLoginInput(email) == LoginInput::email);
  view_.setLoginEnabled(LoginButtonEnabled(email, view_.passwordText()));
  // No further typing makes a text this long usable: the person is told at
  // once why the button stays grey, and the notice goes with the excess.
  const bool tooLong = IsTooLongForLogin(email);
  // Acts only when the text crosses the limit. Further keys past it don't repeat the notice, and
  // ordinary typing doesn't hide a log-in error that is being shown.
  if (tooLong && !tooLongShown_) {
    view_.notifyInfo(Text("login/email-too-long"));
  } else if (!tooLong && tooLongShown_) {
    view_.hideNotificationArea();
  }
  tooLongShown_ = tooLong;
}

void LoginPageLogic::emailChanged(LoginTextChange how) {
  // Each change cancels the waiting token, even one after which the text is no token any more, so
  // the pause runs from the last change.
  pendingToken_.dispose();
  updateControls();
  const std::string text = view_.emailText();
  // While an operation runs the controls are still updated, but no second log-in is started.
  if (ClassifyLoginInput(text) != LoginInput::token || view_.operationRunning()) return;
  if (how == LoginTextChange::pasted) {
    login();
    return;
  }
  // Typed (or set): sent once the text has stayed as it is for the pause,
  // so the 32 first characters of a 40-character token are not sent alone.
  std::weak_ptr<bool> alive = alive_;
  pendingToken_ = queue().postAfter(services_.tokenTypingPause, [this, alive, text] {
    // The object is checked before any member is used. The text is then compared with the one
    // captured when the pause began, as the field may have changed without a call to
    // emailChanged().
    if (alive.expired() || !*alive.lock()) return;
    if (view_.operationRunning() || view_.emailText() != text) return;
    if (ClassifyLoginInput(text) == LoginInput::token) login();
  });
}

void LoginPageLogic::passwordChanged() { updateControls(); }

void LoginPageLogic::login() {
  pendingToken_.dispose();
  view_.hideNotificationArea();
  // The notice was just hidden. Were the flag left set, the next shorter text would make
  // updateControls() hide whatever notice is shown by then.
  tooLongShown_ = false;
  const std::string typed = view_.emailText();
  const std::string name = kOperationName;
  rx::Signal<Json::Value> command;
  switch (ClassifyLoginInput(typed)) {
    case LoginInput::email:
      // Without the service the log-in ends here, with no notice and no operation.
      if (!services_.loginWithEmail) return;
      command = services_.loginWithEmail(typed, view_.passwordText());
      break;
    case LoginInput::token:
      if (!services_.loginWithToken) return;
      command = services_.loginWithToken(typed);
      break;
    case LoginInput::none:
      // The flag is set together with the notice, so that updateControls() hides it once the text
      // is short enough.
      tooLongShown_ = IsTooLongForLogin(typed);
      view_.notifyInfo(Text(tooLongShown_ ? "login/email-too-long" : "invalid-email-token-error"));
      return;
  }
  if (!services_.bridgeStarted || !services_.bridgeStarted()) {
    // The signal is dropped unsubscribed: nothing is sent. The texts stay in
    // their fields for the log-in after the setup.
    if (services_.installDaemon) services_.installDaemon();
    return;
  }
  // Kept as a member so that the destructor can dispose of an operation still under way.
  operation_ = view_.runOperation(name, command, handlers(name, typed));
}

OperationHandlers LoginPageLogic::handlers(const std::string& operation, const std::string& typed) {
  // The key is held as a bare pointer, so it must be a string literal or live as long. The text is
  // looked up when the handler runs, not when the table is built.
  auto notice = [this](const char* key) { return [this, key](const Json::Value&) { view_.notifyError(Text(key)); }; };
  // Both codes that use this share one alert title and differ in the text alone.
  auto failedWithAlert = [this](const char* textKey) {
    return [this, textKey](const Json::Value&) {
      view_.notifyError(Text("login-failed"));
      Alert::alertWithTitle(Text("login-subacc-failed-pwd-title"), Text(textKey), Text("close-button"), std::nullopt)
          .runModal();
    };
  };
  auto upgrade = [this](const Json::Value&) {
    if (services_.activateUpgrade) services_.activateUpgrade();
  };

  OperationHandlers table;
  // The operation name and the typed text are captured by value, since the handler runs after
  // login() has returned.
  table[NexalisError_Ok] = [this, operation, typed](const Json::Value& result) { succeeded(operation, typed, result); };
  table[NexalisError_NODE_EXISTS] = [this, operation](const Json::Value&) {
    AppLog::log(kAppLogWarning, "`%s`: node exists and wa were unable to delete it", operation.c_str());
    view_.notifyError(Text("login-error-node-exists"));
  };
  table[NexalisError_unsupported_protocol] = upgrade;
  table[NexalisError_WRONG_VERSION] = upgrade;
  table[NexalisError_NOT_REGISTERED] = notice("unknown-user-error");
  table[NexalisError_WRONG_PASSWORD] = [this](const Json::Value&) {
    view_.notifyError(Text("wrong-password-error"));
    view_.indicatePasswordError();
  };
  table[NexalisError_CONFIRM_REQUIRED] = [this](const Json::Value&) { view_.notifyInfo(Text("confirm-required")); };
  table[NexalisError_PERMISSION_DENIED] = [this](const Json::Value&) {
    view_.notifyError(Text("login-failed"));
    Alert::runUserBannedAlert();
  };
  table[NexalisError_BadCertificate] = notice("ssl-error");
  table[NexalisError_WrongLocalTime] = notice("ssl-time-error");
  table[NexalisError_KEY_UNKNOWN] = notice("token-error-invalid");
  table[NexalisError_KEY_REVOKED] = notice("token-error-invalid");
  table[NexalisError_KEY_DISABLED] = notice("token-error-disabled");
  table[NexalisError_KEY_USED] = notice("token-error-used");
  table[NexalisError_wrong_platform] = notice("login-wrong-platform");
  table[NexalisError_only_token_allowed] = failedWithAlert("login-subacc-failed-pwd-text");
  table[NexalisError_disabled] = failedWithAlert("login-subacc-failed-disabled-text");
  table[NexalisError_master_cant_login] = [this](const Json::Value&) {
    view_.notifyError(Text("login-failed"));
    const Alert alert = Alert::alertWithTitle(Text("login-subacc-failed-pwd-title"),
                                              Text("login-subacc-failed-master-cant-login-text"),
                                              Text("website-button"), Text("close-button"));
    if (alert.runModal() == kAlertFirstButtonReturn) {
      // The address comes from the model and not from the field, which may hold a token that must
      // not end up in a URL.
      NexalisSite::openURL(NexalisSite::loginUserURL(), Model::model().email.get().value_or(std::string()));
    }
  };
  table[NexalisError_node_blocked] = [this](const Json::Value&) {
    view_.notifyError(Text("login-failed"));
    Alert::runContactSupportAlertWithTitle(Text("login-failed-title"), Text("login-node-blocked-text"),
                                           AlertStyle::critical);
  };
  return table;
}

void LoginPageLogic::succeeded(const std::string& operation, const std::string& typed, const Json::Value& result) {
  Model& model = Model::model();
  std::optional<std::string> email;
  if (result.isObject() && result.isMember(NexalisKey_CmdResult_UserEmail) &&
      result[NexalisKey_CmdResult_UserEmail].isString()) {
    const std::string answered = result[NexalisKey_CmdResult_UserEmail].asString();
    AppLog::log(kAppLogInfo, "`%s`: correcting email: <%s> => <%s>", operation.c_str(),
                model.email.get().value_or(std::string()).c_str(), answered.c_str());
    email = answered;
  } else if (ClassifyLoginInput(typed) == LoginInput::email) {
    email = typed;
  }
  if (services_.showConnecting) services_.showConnecting();
  // A token is a secret: it never becomes the account's address.
  if (email) model.email.set(email);
  // The password is cleared on success only; after a failure it stays for another try. The address
  // is already in the model when logIn() runs.
  view_.setPasswordText(std::string());
  model.logIn();
}

void LoginPageLogic::pageWillHide() {
  pendingToken_.dispose();
  const std::string text = view_.emailText();
  // The address is saved before the field is emptied, otherwise it would be lost. Any other text
  // leaves the stored address alone.
  if (ClassifyLoginInput(text) == LoginInput::email) Model::model().email.set(text);
  view_.setEmailText(std::string());
}

}  // namespace nexalis::gui
