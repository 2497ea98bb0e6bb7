/*
 * Moves the focus along Qt's focus chain, passing over widgets that are disabled, hidden or take
 * no focus.
 */
#include "gui/qt/NXQueryPageController.h"

namespace nexalis::gui::qt {

NXQueryPageController::NXQueryPageController(QObject* parent) : NXPageController(parent) {}

void NXQueryPageController::focusNextView(QWidget* control) {
  QWidget* next = control->nextInFocusChain();
  // The chain is a ring, so arriving back at the control means nothing else qualifies, and the
  // focus stays where it is.
  while (next != nullptr && next != control &&
         (!next->isEnabled() || !next->isVisibleTo(control->window()) || next->focusPolicy() == Qt::NoFocus)) {
    next = next->nextInFocusChain();
  }
  if (next != nullptr && next != control) next->setFocus(Qt::TabFocusReason);
}

void NXQueryPageController::cancel() { hideNotificationArea(); }

void NXQueryPageController::linkClicked(HyperlinkTextField*, const QString&) {}

}  // namespace nexalis::gui::qt
