/*
 * Turns an alert into a message box and reads the answer back from the clicked button alone, since
 * the number travels as a dynamic property on the button itself. runModal builds the box, blocks
 * in exec() until it closes, and passes the clicked button to answerOf while the box, which owns
 * the button, is still alive.
 */
#include "gui/qt/QtAlertPresenter.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QVariant>

#include "gui/base/Localizer.h"

namespace nexalis::gui::qt {
namespace {

constexpr const char* kReturnProperty = "alertReturn";

QMessageBox::Icon iconOf(AlertStyle style) {
  switch (style) {
    case AlertStyle::critical:
      return QMessageBox::Critical;
    case AlertStyle::informational:
      return QMessageBox::Information;
    case AlertStyle::warning:
      break;
  }
  return QMessageBox::Warning;
}

}  // namespace

std::unique_ptr<QMessageBox> QtAlertPresenter::makeMessageBox(const Alert& alert) {
  auto box = std::make_unique<QMessageBox>();
  box->setIcon(iconOf(alert.style));
  box->setText(QString::fromStdString(alert.messageText));
  box->setInformativeText(QString::fromStdString(alert.informativeText));
  box->setTextFormat(Qt::PlainText);
  std::vector<std::string> titles = alert.buttons;
  // An alert without buttons still has one to close it.
  if (titles.empty()) titles.push_back(Localizer::okButtonTitle());
  int answer = kAlertFirstButtonReturn;
  for (const std::string& title : titles) {
    // The role decides what Escape does: with two buttons the second is the sole RejectRole one,
    // so Escape counts as clicking it and answers 1001.
    const QMessageBox::ButtonRole role =
        answer == kAlertFirstButtonReturn ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    QPushButton* button = box->addButton(QString::fromStdString(title), role);
    button->setProperty(kReturnProperty, answer);
    if (answer == kAlertFirstButtonReturn) box->setDefaultButton(button);
    ++answer;
  }
  return box;
}

int QtAlertPresenter::answerOf(const QAbstractButton* clicked) {
  if (!clicked) return kAlertNotShown;
  const QVariant answer = clicked->property(kReturnProperty);
  // A button made elsewhere lacks the property; toInt() would turn that into 0.
  return answer.isValid() ? answer.toInt() : kAlertNotShown;
}

int QtAlertPresenter::runModal(const Alert& alert) {
  const std::unique_ptr<QMessageBox> box = makeMessageBox(alert);
  box->exec();
  return answerOf(box->clickedButton());
}

}  // namespace nexalis::gui::qt
