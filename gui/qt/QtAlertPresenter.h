// Runs the application's alerts as modal message boxes: the title as the
// message, the text as the informative text, the first button answering
// 1000 and the second 1001; critical alerts show the critical icon.
#pragma once

#include <QMessageBox>
#include <memory>

#include "gui/app/Alert.h"

namespace nexalis::gui::qt {

class QtAlertPresenter final : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override;

  // The message box for an alert, not yet shown. Each of its buttons carries
  // its answer in the property "alertReturn".
  static std::unique_ptr<QMessageBox> makeMessageBox(const Alert& alert);
  // The answer of a clicked button of such a box (kAlertNotShown for none).
  static int answerOf(const QAbstractButton* clicked);
};

}  // namespace nexalis::gui::qt
