/*
 * Draws the log-in page and ties its widgets to a LoginPageLogic object that makes the decisions.
 * Edits and clicks go from the widgets to the logic, and the logic reads the fields and changes
 * the page through the methods in the second half, such as the notices, the password row and the
 * state of the button. The logic is created in viewDidLoad, so code that uses it must load the
 * view first or check that the widgets exist. While an operation runs, calls from the logic must
 * not enable the controls again.
 */
#include "gui/qt/NXLoginPageController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QTextCharFormat>
#include <QVBoxLayout>

#include "gui/app/NexalisSite.h"
#include "gui/base/Localizer.h"
#include "gui/base/StringHelpers.h"
#include "gui/qt/FocusHelpers.h"
#include "gui/qt/NXColor.h"
#include "gui/app/NotificationStyle.h"

namespace nexalis::gui::qt {

namespace {

QString Localized(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

// These heights also set widths: the token guide button is a 26-point square and the progress mark
// a 30-point one.
constexpr int kFieldHeight = 26;     // points
constexpr int kButtonHeight = 30;    // points
constexpr double kLinkOpacity = 0.85;

// WindowText is the palette role a QLabel draws its text with.
QLabel* WhiteLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(palette);
  return label;
}

}  // namespace

// The services are only stored here; they reach the logic in viewDidLoad, once there are widgets
// for it to work on.
NXLoginPageController::NXLoginPageController(LoginPageLogic::Services services, QObject* parent)
    : NXOperationPageController(parent), services_(std::move(services)) {}

// The logic holds a reference to this page as its view, so it is destroyed first, while the page's
// other members still exist.
NXLoginPageController::~NXLoginPageController() { logic_.reset(); }

QWidget* NXLoginPageController::loadView() {
  auto* page = new LoginPage();
  page->setObjectName("NXLoginPageController");

  notificationBox_ = new QFrame(page);
  notificationBox_->setObjectName("notificationBox");
  notificationBox_->setAutoFillBackground(true);
  notificationText_ = new QLabel(notificationBox_);
  notificationText_->setObjectName("notificationText");
  notificationText_->setWordWrap(true);
  auto* box = new QHBoxLayout(notificationBox_);
  box->setContentsMargins(10, 6, 10, 6);
  box->addWidget(notificationText_);

  slogan_ = WhiteLabel(page);
  slogan_->setObjectName("slogan");
  slogan_->setWordWrap(true);
  slogan_->setAlignment(Qt::AlignCenter);
  QFont sloganFont = slogan_->font();
  sloganFont.setPointSizeF(sloganFont.pointSizeF() * 1.3);
  sloganFont.setBold(true);
  slogan_->setFont(sloganFont);

  loginLabel_ = WhiteLabel(page);
  loginLabel_->setObjectName("loginLabel");
  emailEdit_ = new QLineEdit(page);
  emailEdit_->setObjectName("emailEdit");
  emailEdit_->setFixedHeight(kFieldHeight);
  tokenGuideButton_ = new TvnLoginButton(QStringLiteral("?"), page);
  tokenGuideButton_->setObjectName("tokenGuideButton");
  static_cast<TvnLoginButton*>(tokenGuideButton_.data())->awakeFromNib();
  tokenGuideButton_->setFixedSize(kFieldHeight, kFieldHeight);
  // Neither a click nor Tab moves the focus to this button, so the keyboard stays with the fields.
  tokenGuideButton_->setFocusPolicy(Qt::NoFocus);
  passwordLabel_ = WhiteLabel(page);
  passwordLabel_->setObjectName("passwordLabel");
  passwordEdit_ = new QLineEdit(page);
  passwordEdit_->setObjectName("passwordEdit");
  passwordEdit_->setEchoMode(QLineEdit::Password);
  passwordEdit_->setFixedHeight(kFieldHeight);
  loginButton_ = makeButton<TvnLoginButton>(QString(), page);
  loginButton_->setObjectName("loginButton");
  loginButton_->setFixedHeight(kButtonHeight);
  loginButton_->setFocusPolicy(Qt::StrongFocus);
  httpsProgress_ = new NXProgress(page);
  httpsProgress_->setObjectName("httpsProgress");
  // As high as the log-in button, so the row does not grow when the mark appears.
  httpsProgress_->setFixedSize(kButtonHeight, kButtonHeight);
  // White, as the page's other marks on its gradient.
  httpsProgress_->setProgressImage(NXProgress::spinnerImage(Qt::white, kButtonHeight));
  httpsProgress_->hide();
  signUpLink_ = new HyperlinkTextField(page);
  signUpLink_->setObjectName("signUpLink");
  QPalette linkPalette = signUpLink_->palette();
  linkPalette.setColor(QPalette::WindowText, Qt::white);
  linkPalette.setColor(QPalette::Text, Qt::white);
  signUpLink_->setPalette(linkPalette);

  auto* emailRow = new QHBoxLayout();
  emailRow->setSpacing(6);
  // The field takes all the spare width and the button keeps its fixed size.
  emailRow->addWidget(emailEdit_, 1);
  emailRow->addWidget(tokenGuideButton_);
  auto* buttonRow = new QHBoxLayout();
  buttonRow->addWidget(loginButton_, 1);
  buttonRow->addWidget(httpsProgress_);

  auto* form = new QVBoxLayout();
  form->setContentsMargins(40, 0, 40, 24);
  form->setSpacing(6);
  // Equal stretches above and below centre the fields, and the sign-up link ends up at the bottom.
  form->addStretch(1);
  form->addWidget(slogan_);
  form->addSpacing(18);
  form->addWidget(loginLabel_);
  form->addLayout(emailRow);
  form->addWidget(passwordLabel_);
  form->addWidget(passwordEdit_);
  form->addSpacing(12);
  form->addLayout(buttonRow);
  form->addStretch(1);
  form->addWidget(signUpLink_, 0, Qt::AlignHCenter);

  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The box sits outside the form's margins and so spans the full width. While hidden it takes no
  // room, and the form, with stretch 1, gets the whole height.
  layout->addWidget(notificationBox_);
  layout->addLayout(form, 1);

  // The order the Tab key follows.
  QWidget::setTabOrder(emailEdit_, passwordEdit_);
  // The chain runs email, password, log-in button; the token guide button is left out as it takes
  // no focus.
  QWidget::setTabOrder(passwordEdit_, loginButton_);
  return page;
}

void NXLoginPageController::viewDidLoad() {
  NXOperationPageController::viewDidLoad();
  slogan_->setText(Localized("login/slogan"));
  emailEdit_->setPlaceholderText(Localized("login/email.placeholder"));
  passwordEdit_->setPlaceholderText(Localized("login/password.placeholder"));
  tokenGuideButton_->setToolTip(Localized("login/token-description-link"));
  loginLabel_->setText(Localized("login/login.label"));
  passwordLabel_->setText(Localized("login/password.label"));
  loginButton_->setText(Localized("login/login.button"));
  // No focus ring on the password field.
  passwordEdit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  notificationBox_->hide();
  loginLabel_->adjustSize();
  passwordLabel_->adjustSize();

  // Sign-up link: "<prefix> <link>", the link over the second part.
  const QString prefix = Localized("login/signup-prefix");
  const QString link = Localized("login/signup-link");
  QTextCharFormat attributes;
  QColor linkColor(Qt::white);
  linkColor.setAlphaF(kLinkOpacity);
  attributes.setForeground(linkColor);
  QFont linkFont = signUpLink_->font();
  linkFont.setWeight(QFont::DemiBold);
  attributes.setFont(linkFont);
  // The range is counted in the joined text, where one space follows the prefix, hence the + 1.
  // With a prefix of 9 characters and a link of 7, the link starts at 10 and covers 7. A change to
  // the "%1 %2" pattern must change the range too.
  signUpLink_->setDelegate(this, QString::fromStdString(NexalisSite::registerUserURL()),
                           QStringLiteral("%1 %2").arg(prefix, link),
                           TextRange{static_cast<size_t>(prefix.size()) + 1, static_cast<size_t>(link.size())},
                           attributes);
  signUpLink_->adjustSize();

  // Must come before the connections below, whose handlers use logic_ without a check.
  logic_ = std::make_unique<LoginPageLogic>(static_cast<LoginPageView&>(*this), services_);
  connect(emailEdit_, &QLineEdit::textChanged, this, [this](const QString& text) { emailTextChanged(text); });
  // The text itself is not passed on; the logic can read it through passwordText().
  connect(passwordEdit_, &QLineEdit::textChanged, this, [this](const QString&) { logic_->passwordChanged(); });
  connect(loginButton_, &QAbstractButton::clicked, this, [this] { login(); });
  connect(tokenGuideButton_, &QAbstractButton::clicked, this, [this] { aboutTokens(); });
  // Return in either field acts as a click on the button, so it must do nothing while the button
  // is disabled.
  connect(emailEdit_, &QLineEdit::returnPressed, this, [this] {
    if (loginButton_->isEnabled()) login();
  });
  connect(passwordEdit_, &QLineEdit::returnPressed, this, [this] {
    if (loginButton_->isEnabled()) login();
  });
  // The initial state of the controls.
  lastEmail_ = emailEdit_->text();
  // No edit has happened yet, so no signal has reached the logic; this call makes it work out the
  // state for the fields as they stand.
  logic_->passwordChanged();
}

void NXLoginPageController::emailTextChanged(const QString& text) {
  // A person's edit marks the field modified; a text set by the program
  // does not. Several characters added in one edit are a paste (or a drop).
  LoginTextChange how = LoginTextChange::byCode;
  if (emailEdit_->isModified()) {
    // One more character than before still counts as typing. After "ab", "abc" is typed (3 is not
    // above 3) and "abcde" is pasted (5 is). A paste of a single character, or one over a longer
    // selection, therefore counts as typed.
    how = text.size() > lastEmail_.size() + 1 ? LoginTextChange::pasted : LoginTextChange::typed;
    // Clears the mark so that it stands for this edit alone and a later change by the program is
    // not taken for a person's.
    emailEdit_->setModified(false);
  }
  // Stored before the logic is told, because the logic may set the text again from inside that
  // call, and the nested change must be measured against the current text.
  lastEmail_ = text;
  logic_->emailChanged(how);
}

// isViewLoaded() is tested before view(), so an early event does not load the page. The event is
// not swallowed: the base class still gets it.
bool NXLoginPageController::eventFilter(QObject* watched, QEvent* event) {
  // The page switcher gives the page the focus: it passes it on.
  if (event->type() == QEvent::FocusIn && isViewLoaded() && watched == view()) becomeFirstResponder();
  return NXOperationPageController::eventFilter(watched, event);
}

void NXLoginPageController::login() {
  // Loading the view runs viewDidLoad, which creates logic_.
  view();
  logic_->login();
}

void NXLoginPageController::aboutTokens() { NexalisSite::openURL(NexalisSite::tokenGuideURL()); }

void NXLoginPageController::linkClicked(HyperlinkTextField* /*field*/, const QString& url) {
  // Only an address goes into the link: a token in the field is a secret.
  const std::string typed = emailEdit_ ? emailEdit_->text().toStdString() : std::string();
  // Anything else in the field, a half-typed address included, opens the plain URL.
  if (isValidEmailAddress(typed)) {
    NexalisSite::openURL(url.toStdString(), typed);
  } else {
    NexalisSite::openURL(url.toStdString());
  }
}

// Puts the focus where input is still needed: the email field while its text is not a valid
// address, then an empty password field, then the log-in button. Returns false when none of them
// can take it.
bool NXLoginPageController::becomeFirstResponder() {
  view();
  if (becomeFirstResponderIf(emailEdit_, [](const QString& text) { return !isValidEmailAddress(text.toStdString()); }))
    return true;
  if (becomeFirstResponderIfEmpty(passwordEdit_)) return true;
  // isVisibleTo asks whether the button would show once its window does, so this also works before
  // the window is on screen.
  if (!loginButton_->isEnabled() || !loginButton_->isVisibleTo(loginButton_->window())) return false;
  loginButton_->setFocus(Qt::OtherFocusReason);
  // hasFocus() is true only in the active window. In an inactive one the window's focusWidget()
  // tells whether the button will get the keyboard later.
  return loginButton_->hasFocus() || loginButton_->window()->focusWidget() == loginButton_;
}

// The token guide button and the sign-up link are not listed, so they stay usable during a log-in.
QList<QWidget*> NXLoginPageController::controlsToDisableWhenPerformingOperation() {
  return {loginButton_, emailEdit_, passwordEdit_};
}

void NXLoginPageController::pageWillHide() {
  // The field stands for a loaded view here; without one there may be no logic to tell.
  if (emailEdit_) logic_->pageWillHide();
}

// Loads the view if needed, so a notice can come before the page is first shown. There is a single
// box, so a new notice replaces the text and colours of the last one.
void NXLoginPageController::showNotice(const QString& text, const QColor& fill, const QColor& textColor) {
  view();
  QPalette box = notificationBox_->palette();
  box.setColor(QPalette::Window, fill);
  notificationBox_->setPalette(box);
  QPalette label = notificationText_->palette();
  label.setColor(QPalette::WindowText, textColor);
  notificationText_->setPalette(label);
  notificationText_->setText(text);
  notificationBox_->show();
}

void NXLoginPageController::notifyError(const std::string& text) {
  showNotice(QString::fromStdString(text), colorWithInt(kErrorFill), Qt::white);
}

void NXLoginPageController::notifyInfo(const std::string& text) {
  showNotice(QString::fromStdString(text), colorWithInt(kInfoNotificationStylePtr->fillColor), Qt::black);
}

void NXLoginPageController::hideNotificationArea() {
  // Unlike showNotice, this does not load the view: without a box there is nothing to hide.
  if (notificationBox_) notificationBox_->hide();
}

// Takes back one particular notice. If another text has replaced it since, the box stays as it is
// and the result is false.
bool NXLoginPageController::hideNotificationWithText(const QString& text) {
  if (!notificationText_ || notificationText_->text() != text) return false;
  hideNotificationArea();
  return true;
}

std::string NXLoginPageController::emailText() const { return emailEdit_ ? emailEdit_->text().toStdString() : ""; }

std::string NXLoginPageController::passwordText() const {
  return passwordEdit_ ? passwordEdit_->text().toStdString() : "";
}

void NXLoginPageController::setEmailText(const std::string& text) {
  // A changed text fires textChanged, so the logic hears of it through emailTextChanged as a
  // change by code.
  if (emailEdit_) emailEdit_->setText(QString::fromStdString(text));
}

void NXLoginPageController::setPasswordText(const std::string& text) {
  // This too fires textChanged when the text differs, and so leads to passwordChanged().
  if (passwordEdit_) passwordEdit_->setText(QString::fromStdString(text));
}

void NXLoginPageController::setLoginEnabled(bool enabled) {
  // While the log-in runs the button stays disabled; the end of the
  // operation enables it again.
  if (loginButton_ && !operationRunning()) loginButton_->setEnabled(enabled);
}

// Needs a loaded view. A row shown while an operation runs becomes visible but stays disabled, and
// a hidden field is always disabled.
void NXLoginPageController::setPasswordRowShown(bool shown) {
  passwordLabel_->setVisible(shown);
  passwordEdit_->setVisible(shown);
  passwordEdit_->setEnabled(shown && !operationRunning());
}

void NXLoginPageController::indicatePasswordError() { indicateError(passwordEdit_); }

// Lets the logic start a command without knowing the widgets: the page adds its own progress mark
// and hands the operation's handle back to the caller.
rx::Disposable NXLoginPageController::runOperation(const std::string& name, const rx::Signal<Json::Value>& command,
                                                   OperationHandlers handlers) {
  return operation(name, httpsProgress_, command, std::move(handlers));
}

}  // namespace nexalis::gui::qt
