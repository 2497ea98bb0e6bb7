/*
 * Runs the splash page: a spinner, a status line and a retry button that serve both short waiting
 * messages and the setup. A waiting message starts a delay on the main queue, after which the
 * showPageAfterSplash hook is called. The setup is built on first use and reports back through the
 * host methods, which update the same widgets. Hooks in services_ may be left empty and are tested
 * before each call.
 */
#include "gui/qt/NXSplashPageController.h"

#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>

#include "gui/app/Alert.h"
#include "gui/base/Localizer.h"
#include "gui/model/Model.h"
#include "gui/qt/NXColor.h"
#include "gui/rx/ThreadMainQueue.h"

namespace nexalis::gui::qt {
namespace {

constexpr int kSpinnerPixels = 24;
constexpr uint32_t kSpinnerColour = 0x21B9F1;  // the product's blue
constexpr int kPageMargin = 24;    // points around the page's content
constexpr int kBottomPoints = 10;  // the copyright line's font size

QString Localized(const std::string& key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

}  // namespace

NXSplashPageController::NXSplashPageController(QObject* parent) : NXSplashPageController(Services(), parent) {}

NXSplashPageController::NXSplashPageController(Services services, QObject* parent)
    : NXPageController(parent), services_(std::move(services)) {}

// The setup goes first: work it still has queued reaches no page.
NXSplashPageController::~NXSplashPageController() {
  timer_.reset();
  setup_.reset();
  // The queue goes after the setup, which was built with a reference to it.
  ownBackground_.reset();
}

QWidget* NXSplashPageController::loadView() {
  auto* page = new NXPage();
  progress_ = new NXProgress(page);
  progress_->setObjectName("progress");
  progress_->setProgressImage(NXProgress::spinnerImage(colorWithInt(kSpinnerColour), kSpinnerPixels));
  statusLabel_ = new QLabel(page);
  statusLabel_->setObjectName("statusLabel");
  statusLabel_->setAlignment(Qt::AlignHCenter);
  statusLabel_->setWordWrap(true);
  retryButton_ = new QPushButton(page);
  retryButton_->setObjectName("retryButton");
  // Hidden until the setup asks for it through setRetryVisible().
  retryButton_->hide();
  connect(retryButton_, &QPushButton::clicked, this, [this] { startSetup(); });
  bottomLabel_ = new QLabel(page);
  bottomLabel_->setObjectName("bottomLabel");
  bottomLabel_->setAlignment(Qt::AlignHCenter);
  QFont small = bottomLabel_->font();
  small.setPointSize(kBottomPoints);
  bottomLabel_->setFont(small);

  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin / 2);
  layout->setSpacing(12);
  // Spare height is shared 2 to 3 between this stretch and the one below, so the content sits a
  // little above the middle: of 100 spare points, 40 go above and 60 below.
  layout->addStretch(2);
  layout->addWidget(progress_, 0, Qt::AlignHCenter);
  layout->addWidget(statusLabel_);
  layout->addWidget(retryButton_, 0, Qt::AlignHCenter);
  layout->addStretch(3);
  layout->addWidget(bottomLabel_);

  // The cancel action.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), page);
  // Escape works while the focus is on the page or inside it, so it does not act for other parts
  // of the window.
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  connect(escape, &QShortcut::activated, this, [this] { cancel(); });
  return page;
}

void NXSplashPageController::viewDidLoad() {
  NXPageController::viewDidLoad();
  // The labels were made by loadView(), which has to run before this.
  bottomLabel_->setText(Localized("splash-copyright"));
  retryButton_->setText(Localized("setup-retry-button"));
  progress_->start();
}

void NXSplashPageController::showTemporarlyWithMessage(const QString& text) {
  // Called for its effect: the status label does not exist until the view has been loaded.
  view();
  statusLabel_->setText(text);
  statusLabel_->adjustSize();
  // The earlier pending choice is replaced, so hiding the page cancels every
  // pending one.
  timer_.reset(rx::Main().postAfter(temporaryDelay_, [this] { timerFired(); }));
}

void NXSplashPageController::timerFired() {
  // The handle is dropped before the hook runs, because the hook may switch pages and so lead to
  // pageWillHide(), which then finds nothing pending.
  timer_ = rx::ScopedDisposable();
  if (services_.showPageAfterSplash) services_.showPageAfterSplash();
}

void NXSplashPageController::showSplash() { showTemporarlyWithMessage(QString()); }

void NXSplashPageController::showPleaseWait() { showTemporarlyWithMessage(Localized("splash-pleasewait")); }

void NXSplashPageController::showConnecting() { showTemporarlyWithMessage(Localized("splash-connecting")); }

void NXSplashPageController::pageWillHide() { timer_.reset(); }

void NXSplashPageController::cancel() {
  // A daemonConnected hook takes precedence over the shared model. Without a connection,
  // cancelling does nothing and the splash stays.
  const bool connected = services_.daemonConnected ? services_.daemonConnected() : Model::model().daemonConnected;
  if (connected && services_.showPageAfterSplash) services_.showPageAfterSplash();
}

SplashSetup& NXSplashPageController::setup() {
  // Built once and kept, so a retry goes to the same setup object and its state.
  if (!setup_) {
    rx::MainQueue* background = services_.background;
    if (background == nullptr) {
      // The page makes a background queue of its own just when the services give none; a queue
      // from the services is used but not owned.
      ownBackground_ = std::make_unique<rx::ThreadMainQueue>();
      background = ownBackground_.get();
    }
    SplashSetup::Host& host = *this;
    setup_ = std::make_unique<SplashSetup>(host, *background, rx::Main(), services_.setup);
  }
  return *setup_;
}

void NXSplashPageController::startSetup() {
  // Loads the view first, since the setup's reports write to the status label, the spinner and the
  // retry button.
  view();
  setup().startSetup();
}

void NXSplashPageController::releasePrivileges() {
  // Does not go through setup(), so releasing does not create a setup merely to have it release
  // nothing.
  if (setup_) setup_->releasePrivileges();
}

SplashSetup::State NXSplashPageController::setupState() const {
  // Asking for the state creates nothing either; before the first use it is idle.
  return setup_ ? setup_->state() : SplashSetup::State::idle;
}

void NXSplashPageController::setSetupStatus(const std::string& key) {
  // The setup passes a localization key, not finished text.
  statusLabel_->setText(Localized(key));
  statusLabel_->adjustSize();
}

void NXSplashPageController::setProgressVisible(bool visible) {
  if (visible) {
    progress_->start();
  } else {
    progress_->stop();
  }
}

void NXSplashPageController::setRetryVisible(bool visible) { retryButton_->setVisible(visible); }

void NXSplashPageController::activateSplash() {
  if (services_.activateSplash) services_.activateSplash();
}

void NXSplashPageController::startNexalis() {
  if (services_.startNexalis) services_.startNexalis();
}

// On the page while it shows, and in an alert that stays until the person
// closes it (the page moves on once the setup is done).
void NXSplashPageController::tellRightsRefused(const std::string& reason) {
  Alert alert;
  alert.messageText = Localizer::localizedStringForKey(SplashSetup::kRightsRefused);
  // The reason is shown as it was passed in; the headline alone is looked up by key.
  alert.informativeText = reason;
  alert.style = AlertStyle::warning;
  alert.runModal();
}

void NXSplashPageController::tellRestartRequired() {
  const std::string text = Localizer::localizedStringForKey(SplashSetup::kRestartRequired);
  // The notice is put on the page before the modal alert runs, so it is already there while the
  // alert is open.
  notifyInfo(text);
  Alert alert;
  alert.messageText = text;
  alert.style = AlertStyle::informational;
  alert.runModal();
}

}  // namespace nexalis::gui::qt
