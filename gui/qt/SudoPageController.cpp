/*
 * Builds a column of title, message and button, and hands the button's click to the callback given
 * at construction. loadView makes the widgets without any words; viewDidLoad then fills in the
 * localized ones, so it relies on loadView having run.
 */
#include "gui/qt/SudoPageController.h"

#include <QVBoxLayout>

#include "gui/base/Localizer.h"

namespace nexalis::gui::qt {
namespace {
QString Localized(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }
}  // namespace

SudoPageController::SudoPageController(std::function<void()> signIn, QObject* parent)
    : NXQueryPageController(parent), signIn_(std::move(signIn)) {}

QWidget* SudoPageController::loadView() {
  auto* page = new NXPage();
  titleTextField_ = new QLabel(page);
  QFont titleFont = titleTextField_->font();
  // Scales the label's own font, so a default of 10 points gives a title of 14.
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  titleTextField_->setFont(titleFont);
  titleTextField_->setAlignment(Qt::AlignHCenter);
  titleTextField_->setWordWrap(true);
  message_ = new QLabel(page);
  message_->setAlignment(Qt::AlignHCenter);
  message_->setWordWrap(true);
  signInButton_ = new QPushButton(page);
  connect(signInButton_, &QPushButton::clicked, this, &SudoPageController::signIn);

  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(32, 48, 32, 32);
  layout->setSpacing(16);
  // The spare height is split one to two: of 90 spare pixels, 30 go above the title and 60 below
  // the button.
  layout->addStretch(1);
  layout->addWidget(titleTextField_);
  layout->addWidget(message_);
  layout->addWidget(signInButton_, 0, Qt::AlignHCenter);
  layout->addStretch(2);
  return page;
}

void SudoPageController::viewDidLoad() {
  // The base's set-up too, so a notice sent to this page is shown.
  NXQueryPageController::viewDidLoad();
  titleTextField_->setText(Localized("sudo/title"));
  message_->setText(Localized("sudo/message"));
  signInButton_->setText(Localized("sudo/sudo.button"));
  view()->updateGeometry();
}

void SudoPageController::signIn() {
  // Calling an empty std::function throws, so without a callback the click does nothing.
  if (signIn_) signIn_();
}

}  // namespace nexalis::gui::qt
