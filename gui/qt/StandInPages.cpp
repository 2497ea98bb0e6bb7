/*
 * Builds a plain page, a bold title over a wrapped text, and a splash page on top of it whose text
 * changes as the start goes on. The constructor only keeps the strings; the labels are made in
 * viewDidLoad, so title() and text() are null until it has run.
 */
#include "gui/qt/StandInPages.h"

#include <QVBoxLayout>

#include "gui/base/Localizer.h"

namespace nexalis::gui::qt {

namespace {

QString Text(const std::string& key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

constexpr int kPageMargin = 16;   // points around a page's content
constexpr int kTitlePoints = 15;  // title font size

}  // namespace

PlaceholderPageController::PlaceholderPageController(std::string className, QString title, QString text,
                                                     QObject* parent)
    : NXPageController(parent), className_(std::move(className)), titleText_(std::move(title)),
      bodyText_(std::move(text)) {}

void PlaceholderPageController::viewDidLoad() {
  NXPageController::viewDidLoad();
  auto* layout = new QVBoxLayout(view());
  layout->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
  title_ = new QLabel(titleText_);
  QFont font = title_->font();
  font.setPointSize(kTitlePoints);
  font.setBold(true);
  title_->setFont(font);
  title_->setAlignment(Qt::AlignCenter);
  text_ = new QLabel(bodyText_);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignCenter);
  // This stretch and the one after the text share the spare height equally, which keeps the two
  // labels together in the middle.
  layout->addStretch();
  layout->addWidget(title_);
  layout->addWidget(text_);
  layout->addStretch();
}

NXSplashPageController::NXSplashPageController(QObject* parent)
    : PlaceholderPageController("NXSplashPageController", "Tarvelon", Text("splash/starting"), parent) {}

void NXSplashPageController::showPleaseWait() {
  pleaseWait_ = true;
  // Asked for before the label is used, as text() is null until viewDidLoad has made it.
  view();
  text()->setText(Text("splash/please_wait"));
}

void NXSplashPageController::startSetup() {
  view();
  text()->setText(Text("splash/setup"));
}

}  // namespace nexalis::gui::qt
