/*
 * Builds one layout for a family of error pages and switches its bottom part between a support
 * link and a panel about devices still connected. loadView makes the widgets without text, the
 * base viewDidLoad fills the shared ones, and each subclass calls that first and then sets its own
 * title and message. The server page looks for connections in a delayed call on the main queue,
 * whose handle it keeps so that a new showing or the destructor can cancel it.
 */
#include "gui/qt/NXErrorPageController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "gui/app/NexalisSite.h"
#include "gui/base/Localizer.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/model/Model.h"
#include "gui/qt/NXColor.h"
#include "gui/qt/NamedImageView.h"
#include "gui/rx/MainQueue.h"

namespace nexalis::gui::qt {
namespace {

constexpr uint32_t kIconBackground = 0xCECECE;
constexpr uint32_t kConnectionsBackground = 0xD5D5D5;

QString Localized(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

// A plain child widget does not paint its Window colour by itself, so the automatic fill is
// switched on along with the palette change.
void FillBackground(QWidget* widget, uint32_t rgb) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, colorWithInt(rgb));
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

}  // namespace

NXErrorPageController::NXErrorPageController(QObject* parent) : NXQueryPageController(parent) {}

QWidget* NXErrorPageController::loadView() {
  auto* page = new NXPage();
  offlineIcon_ = new QLabel(page);
  offlineIcon_->setFixedSize(64, 64);
  offlineIcon_->setAlignment(Qt::AlignCenter);
  page->setIconView(offlineIcon_);
  pageTitle_ = new QLabel(page);
  QFont titleFont = pageTitle_->font();
  // Scales the default font instead of fixing a size: 10 points become 14.
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  pageTitle_->setFont(titleFont);
  pageTitle_->setAlignment(Qt::AlignHCenter);
  pageTitle_->setWordWrap(true);
  messageLabel_ = new QLabel(page);
  messageLabel_->setAlignment(Qt::AlignHCenter);
  messageLabel_->setWordWrap(true);
  contactSupport_ = new HyperlinkTextField(page);
  upgradeButton_ = new QPushButton(page);
  upgradeButton_->hide();

  viewHasConnections_ = new QFrame(page);
  messageHasConnections_ = new QLabel(viewHasConnections_);
  messageHasConnections_->setWordWrap(true);
  disconnectAll_ = new HyperlinkTextField(viewHasConnections_);
  auto* panel = new QHBoxLayout(viewHasConnections_);
  panel->setContentsMargins(12, 8, 12, 8);
  panel->addWidget(messageHasConnections_, 1);
  panel->addWidget(disconnectAll_);
  viewHasConnections_->hide();

  // The lambda calls the virtual upgrade(), so a click reaches the override of a subclass.
  connect(upgradeButton_, &QPushButton::clicked, this, [this] { upgrade(); });

  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(32, 40, 32, 24);
  layout->setSpacing(14);
  // This stretch and the equal one below the button centre the icon, texts and button between them
  // and push the support link and the panel to the bottom.
  layout->addStretch(1);
  layout->addWidget(offlineIcon_, 0, Qt::AlignHCenter);
  layout->addWidget(pageTitle_);
  layout->addWidget(messageLabel_);
  layout->addWidget(upgradeButton_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  layout->addWidget(contactSupport_);
  layout->addWidget(viewHasConnections_);
  return page;
}

void NXErrorPageController::viewDidLoad() {
  NXQueryPageController::viewDidLoad();
  contactSupport_->setDelegate(this, QStringLiteral("support"), Localized("contact-support-button"));
  // The URL is empty because linkClicked tells the two links apart by field and ignores the
  // address.
  disconnectAll_->setDelegate(this, QString(), Localized("disconnect-all-button"));
  messageHasConnections_->setText(Localized("offline-has-connections"));
  FillBackground(offlineIcon_, kIconBackground);
  // The 48-point image is centred in the 64-point square, which leaves 8 points of grey on each
  // side.
  offlineIcon_->setPixmap(namedImage(QString::fromLatin1(kIconImage), colorWithInt(kIconTint), kIconImageSize));
  FillBackground(viewHasConnections_, kConnectionsBackground);
}

// Needs a loaded view, since the labels do not exist before loadView.
void NXErrorPageController::setTitle(const QString& title, const QString& message) {
  pageTitle_->setText(title);
  messageLabel_->setText(message);
}

void NXErrorPageController::showSupportLink() {
  viewHasConnections_->hide();
  contactSupport_->show();
}

void NXErrorPageController::pageDidShow() { showSupportLink(); }

void NXErrorPageController::linkClicked(HyperlinkTextField* field, const QString&) {
  if (field == contactSupport_) {
    NexalisSite::contactSupport();
  } else if (field == disconnectAll_) {
    // The result is not shown: the page goes back to the support link now.
    if (NexalisDll* bridge = Model::model().bridge()) {
      // Both handlers are empty, so success and failure alike change nothing on the page. Without
      // a bridge no command is sent, yet the support link still comes back.
      bridge->disconnectAll().subscribe([](const Json::Value&) {}, [](const rx::Error&) {});
    }
    showSupportLink();
  }
}

void NXDaemonErrorPageController::viewDidLoad() {
  NXErrorPageController::viewDidLoad();
  setTitle(Localized("noservice-title"), Localized("noservice-message"));
}

// The waiting call holds a raw this, so it must be cancelled before the object goes.
NXServerErrorPageController::~NXServerErrorPageController() { timer_.dispose(); }

void NXServerErrorPageController::viewDidLoad() {
  NXErrorPageController::viewDidLoad();
  setTitle(Localized("offline-title"), Localized("offline-message"));
}

void NXServerErrorPageController::pageDidShow() {
  // Whatever the page showed stays until the check; a check still waiting
  // from an earlier showing gives way to this one.
  timer_.dispose();
  // Connections are read when the call fires, 1000 ms from now, so devices that drop within that
  // second do not bring up the panel.
  timer_ = rx::Main().postAfter(kConnectionsCheckDelay, [this] { timerTicked(); });
}

void NXServerErrorPageController::timerTicked() {
  if (isViewLoaded() && Model::model().hasConnections.get()) {
    contactSupport()->hide();
    viewHasConnections()->show();
  }
  // The handle is spent; an empty one puts back the state from before the first showing, which
  // isCheckScheduled reads.
  timer_ = rx::Disposable();
}

void NXUpgradePageController::viewDidLoad() {
  NXErrorPageController::viewDidLoad();
  setTitle(Localized("upgrade-title"), Localized("upgrade-message"));
  upgradeButton()->setText(Localized("upgrade-button"));
  // loadView leaves this button hidden for every page, so it has to be shown here.
  upgradeButton()->show();
  // Tells the enclosing layout that the page's size hint may have changed now that the button
  // takes up room.
  view()->updateGeometry();
}

void NXUpgradePageController::upgrade() { NexalisSite::downloadApp(); }

}  // namespace nexalis::gui::qt
