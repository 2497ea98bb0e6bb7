// A page that runs one bridge command at a time: its controls are disabled and
// its indicator turns while the command runs, the page cannot be left, and
// the command's result code picks a handler (gui/app/OperationRunner.h).
#pragma once

#include <QList>
#include <QPointer>
#include <json/value.h>

#include <functional>
#include <optional>
#include <string>

#include "gui/app/OperationRunner.h"
#include "gui/qt/NXProgress.h"
#include "gui/qt/NXQueryPageController.h"

namespace nexalis::gui::qt {

class NXOperationPageController : public NXQueryPageController, private OperationHost {
  Q_OBJECT
 public:
  explicit NXOperationPageController(QObject* parent = nullptr);
  ~NXOperationPageController() override;

  std::string className() const override { return "NXOperationPageController"; }

  // The running operation's name and indicator; nothing while idle.
  const std::optional<std::string>& operation() const { return runner_.operation(); }
  NXProgress* operationProgress() const { return operationProgress_; }

  // Disabled while an operation runs. None here; pages list theirs.
  virtual QList<QWidget*> controlsToDisableWhenPerformingOperation();

  void startOperation(const std::string& name, NXProgress* progress);
  void stopOperation();

  // Not while an operation runs.
  bool canHidePage() override { return !runner_.isRunning(); }

  // Runs the signal as the named operation: values to next; an error stops
  // it, then goes to error (without one, an error leaves it running);
  // completion stops it.
  rx::Disposable operation(const std::string& name, NXProgress* progress, const rx::Signal<Json::Value>& signal,
                           std::function<void(const Json::Value&)> next,
                           std::function<void(const rx::Error&)> error = {});
  // Runs a bridge command with handlers by result code over the built-in ones.
  rx::Disposable operation(const std::string& name, NXProgress* progress, const rx::Signal<Json::Value>& nexalis,
                           OperationHandlers handlers);

  // The notice "https-operation-error".
  void notifyOperationError();

  void notifyError(const std::string& text) override { NXPageController::notifyError(text); }

 private:
  void operationDidStart() override;
  void operationDidStop() override;

  QPointer<NXProgress> operationProgress_;
  QPointer<NXProgress> startingProgress_;
  OperationRunner runner_;
};

}  // namespace nexalis::gui::qt
