/*
 * Builds a controller's view on the first call of view() and deletes it with the controller if it
 * still exists.
 */
#include "gui/qt/NXViewController.h"

namespace nexalis::gui::qt {

NXViewController::NXViewController(QObject* parent) : QObject(parent) {}

NXViewController::~NXViewController() { delete view_.data(); }

QWidget* NXViewController::view() {
  if (view_.isNull() && !loading_) {
    // Set during the build so that view() called from viewDidLoad() returns the new widget and
    // does not start a second build.
    loading_ = true;
    view_ = loadView();
    view_->setObjectName(nibName());
    viewDidLoad();
    loading_ = false;
  }
  return view_.data();
}

QWidget* NXViewController::loadView() { return new QWidget(); }

}  // namespace nexalis::gui::qt
