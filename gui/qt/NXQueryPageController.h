// A page that takes input: moves the keyboard focus along its fields and
// reacts to clicks on its link texts.
#pragma once

#include <QString>

#include "gui/qt/HyperlinkTextField.h"
#include "gui/qt/NXPageController.h"

namespace nexalis::gui::qt {

class NXQueryPageController : public NXPageController, public HyperlinkTextFieldDelegate {
  Q_OBJECT
 public:
  explicit NXQueryPageController(QObject* parent = nullptr);

  std::string className() const override { return "NXQueryPageController"; }

  // Gives the keyboard focus to the control after this one.
  void focusNextView(QWidget* control);
  // The cancel action: hides the notification bar.
  virtual void cancel();
  // A click on a link of one of the page's link fields (the page is their
  // delegate); the sender decides what it means. Does nothing here.
  void linkClicked(HyperlinkTextField* field, const QString& url) override;
};

}  // namespace nexalis::gui::qt
