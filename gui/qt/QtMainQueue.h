// The application's main queue on the Qt event loop: posted work and timers
// run on the thread that made the queue (the GUI thread).
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

#include "gui/rx/MainQueue.h"

namespace nexalis::gui::qt {

// Make it on the GUI thread after the QApplication; post() and postAfter() are
// thread-safe. Work still queued when it is destroyed is dropped.
class QtMainQueue final : public rx::MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(std::function<void()> work) override;
  rx::Disposable postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
  bool isMainThread() const override;

 private:
  // Receives the queued calls; deleting it drops those not yet run.
  QObject* context_;
};

}  // namespace nexalis::gui::qt
