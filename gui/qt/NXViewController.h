// The base of the application's view controllers: the view is built on first
// use from the controller's layout (built in code, named by nibName()), then
// viewDidLoad() runs once.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace nexalis::gui::qt {

class NXViewController : public QObject {
  Q_OBJECT
 public:
  explicit NXViewController(QObject* parent = nullptr);
  // Deletes the view unless a parent widget already did.
  ~NXViewController() override;

  // The name of the layout the view is built from; the view's object name.
  virtual QString nibName() const = 0;

  // The view, built and set up on first use.
  QWidget* view();
  bool isViewLoaded() const { return !view_.isNull(); }

 protected:
  // Builds the view with its layout. Here: an empty widget.
  virtual QWidget* loadView();
  // Runs once after loadView(). Does nothing here.
  virtual void viewDidLoad() {}

 private:
  QPointer<QWidget> view_;
  bool loading_ = false;
};

}  // namespace nexalis::gui::qt
