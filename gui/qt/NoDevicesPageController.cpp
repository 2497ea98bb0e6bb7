/*
 * Lays out the page's title, text and share button, and hands a click on the button to the
 * openSharingWindow callback. The widgets are made when the view is first asked for, which is why
 * the accessors in the header call view() before they return a pointer.
 */
#include "gui/qt/NoDevicesPageController.h"

#include <QVBoxLayout>

#include "gui/base/Localizer.h"
#include "gui/qt/TvnButton.h"

namespace nexalis::gui::qt {

namespace {

QString Text(const std::string& key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

constexpr int kPageMargin = 24;   // points around the page's content
constexpr int kTitlePoints = 15;  // title font size
constexpr int kGap = 12;          // points between the text and the share control

}  // namespace

NoDevicesPageController::NoDevicesPageController(QObject* parent) : NXPageController(parent) {}

void NoDevicesPageController::viewDidLoad() {
  // view() already returns the new widget at this point. Adding the widgets to its layout gives
  // them that widget as parent, so they are deleted with the view and the raw pointers are not
  // owned here.
  auto* layout = new QVBoxLayout(view());
  layout->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
  noDevicesTitle_ = new QLabel();
  noDevicesTitle_->setObjectName("noDevicesTitle");
  QFont font = noDevicesTitle_->font();
  font.setPointSize(kTitlePoints);
  font.setBold(true);
  noDevicesTitle_->setFont(font);
  noDevicesTitle_->setAlignment(Qt::AlignCenter);
  noDevicesText_ = new QLabel();
  noDevicesText_->setObjectName("noDevicesText");
  noDevicesText_->setWordWrap(true);
  noDevicesText_->setAlignment(Qt::AlignCenter);
  // Set up as a window description's button is: rounded blue fill, no bezel.
  shareButton_ = makeButton<TvnBlueButton>(Text("no-dev/.share"));
  shareButton_->setObjectName("share");
  connect(shareButton_, &QAbstractButton::clicked, this, [this] { showSharingWindow(); });
  // This stretch and the one at the end share the spare height and keep the content centred
  // vertically.
  layout->addStretch();
  layout->addWidget(noDevicesTitle_);
  layout->addWidget(noDevicesText_);
  layout->addSpacing(kGap);
  layout->addWidget(shareButton_, 0, Qt::AlignHCenter);
  layout->addStretch();

  noDevicesTitle_->setText(Text("no-dev/.title"));
  noDevicesText_->setText(Text("no-dev/.text"));
  view()->updateGeometry();
}

void NoDevicesPageController::showSharingWindow() {
  // Calling an empty std::function throws, so without a callback the click does nothing.
  if (openSharingWindow) openSharingWindow();
}

}  // namespace nexalis::gui::qt
