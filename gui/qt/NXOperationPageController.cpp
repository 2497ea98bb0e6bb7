/*
 * Connects an OperationRunner to the page's widgets. Each way of starting first stores the
 * indicator in startingProgress_ and then calls the runner, whose host hooks disable the controls
 * and turn the indicator, and undo both at the end. Both indicator pointers are QPointers, so one
 * that is null or was deleted meanwhile is skipped.
 */
#include "gui/qt/NXOperationPageController.h"

namespace nexalis::gui::qt {

NXOperationPageController::NXOperationPageController(QObject* parent)
    : NXQueryPageController(parent), runner_(*this) {}

NXOperationPageController::~NXOperationPageController() = default;

QList<QWidget*> NXOperationPageController::controlsToDisableWhenPerformingOperation() { return {}; }

void NXOperationPageController::startOperation(const std::string& name, NXProgress* progress) {
  // Stored before the runner is called, because operationDidStart() takes no arguments and reads
  // the indicator from here.
  startingProgress_ = progress;
  runner_.start(name);
}

void NXOperationPageController::stopOperation() { runner_.stop(); }

void NXOperationPageController::operationDidStart() {
  for (QWidget* control : controlsToDisableWhenPerformingOperation()) {
    if (control != nullptr) control->setEnabled(false);
  }
  operationProgress_ = startingProgress_;
  // Cleared once handed over, so a later start cannot pick up an old indicator.
  startingProgress_.clear();
  if (operationProgress_) operationProgress_->start();
}

void NXOperationPageController::operationDidStop() {
  // The list is asked for again, so an override should name the same controls both times. Each is
  // enabled whatever its state was before the start.
  for (QWidget* control : controlsToDisableWhenPerformingOperation()) {
    if (control != nullptr) control->setEnabled(true);
  }
  if (operationProgress_) operationProgress_->stop();
  operationProgress_.clear();
}

rx::Disposable NXOperationPageController::operation(const std::string& name, NXProgress* progress,
                                                    const rx::Signal<Json::Value>& signal,
                                                    std::function<void(const Json::Value&)> next,
                                                    std::function<void(const rx::Error&)> error) {
  startingProgress_ = progress;
  return runner_.run(name, signal, std::move(next), std::move(error));
}

rx::Disposable NXOperationPageController::operation(const std::string& name, NXProgress* progress,
                                                    const rx::Signal<Json::Value>& nexalis,
                                                    OperationHandlers handlers) {
  startingProgress_ = progress;
  return runner_.run(name, nexalis, std::move(handlers));
}

void NXOperationPageController::notifyOperationError() { runner_.notifyOperationError(); }

}  // namespace nexalis::gui::qt
