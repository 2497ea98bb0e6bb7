// The log-in window's page: an e-mail address and a password, or an access
// token in the e-mail field, sent through the bridge; its decisions are
// LoginPageLogic's (gui/app), this class is its view. It shows its notices
// in a box of its own instead of the pages' notification bar.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <memory>

#include "gui/app/LoginPageLogic.h"
#include "gui/qt/HyperlinkTextField.h"
#include "gui/qt/LoginPage.h"
#include "gui/qt/NXOperationPageController.h"
#include "gui/qt/NXProgress.h"
#include "gui/qt/TvnLoginButton.h"

namespace nexalis::gui::qt {

class NXLoginPageController : public NXOperationPageController, private LoginPageView {
  Q_OBJECT
 public:
  static constexpr uint32_t kErrorFill = 0xFF8787;

  explicit NXLoginPageController(LoginPageLogic::Services services, QObject* parent = nullptr);
  ~NXLoginPageController() override;

  std::string className() const override { return "NXLoginPageController"; }

  // The log-in button's action; also sent after a first-run setup.
  void login();
  // The token guide button's action.
  void aboutTokens();
  // The sign-up link: the site's sign-up page, with the address typed so far.
  void linkClicked(HyperlinkTextField* field, const QString& url) override;
  // The e-mail field when its text is no address, else the password field
  // when empty, else the log-in button: answers whether one took the focus.
  bool becomeFirstResponder();

  QList<QWidget*> controlsToDisableWhenPerformingOperation() override;
  void pageWillHide() override;

  void notifyError(const std::string& text) override;
  void notifyInfo(const std::string& text) override;
  void hideNotificationArea() override;
  // Hides the box when it shows exactly this text: answers whether it did.
  bool hideNotificationWithText(const QString& text);

  QLineEdit* emailEdit() const { return emailEdit_; }
  QLineEdit* passwordEdit() const { return passwordEdit_; }
  TvnLoginButton* loginButton() const { return loginButton_; }
  NXProgress* httpsProgress() const { return httpsProgress_; }
  QLabel* loginLabel() const { return loginLabel_; }
  QLabel* passwordLabel() const { return passwordLabel_; }
  HyperlinkTextField* signUpLink() const { return signUpLink_; }
  QLabel* slogan() const { return slogan_; }
  QFrame* notificationBox() const { return notificationBox_; }
  QLabel* notificationText() const { return notificationText_; }
  QAbstractButton* tokenGuideButton() const { return tokenGuideButton_; }
  LoginPageLogic& logic() { return *logic_; }

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // LoginPageView.
  std::string emailText() const override;
  std::string passwordText() const override;
  void setEmailText(const std::string& text) override;
  void setPasswordText(const std::string& text) override;
  void setLoginEnabled(bool enabled) override;
  void setPasswordRowShown(bool shown) override;
  void indicatePasswordError() override;
  rx::Disposable runOperation(const std::string& name, const rx::Signal<Json::Value>& command,
                              OperationHandlers handlers) override;
  bool operationRunning() const override { return operation().has_value(); }

  void showNotice(const QString& text, const QColor& fill, const QColor& textColor);
  void emailTextChanged(const QString& text);

  LoginPageLogic::Services services_;
  std::unique_ptr<LoginPageLogic> logic_;
  QPointer<QLineEdit> emailEdit_;
  QPointer<QLineEdit> passwordEdit_;
  QPointer<TvnLoginButton> loginButton_;
  QPointer<NXProgress> httpsProgress_;
  QPointer<QLabel> loginLabel_;
  QPointer<QLabel> passwordLabel_;
  QPointer<HyperlinkTextField> signUpLink_;
  QPointer<QLabel> slogan_;
  QPointer<QFrame> notificationBox_;
  QPointer<QLabel> notificationText_;
  QPointer<QAbstractButton> tokenGuideButton_;
  // The e-mail text before the last change: a change that adds several
  // characters at once is a paste.
  QString lastEmail_;
};

}  // namespace nexalis::gui::qt
