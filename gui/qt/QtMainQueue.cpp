/*
 * Hands work to the event loop of the thread that made the queue, through queued calls on a
 * context object living there. Posting never runs work on the spot, even from that same thread.
 * Delayed work first hops to that thread, then starts its timer.
 */
#include "gui/qt/QtMainQueue.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

namespace nexalis::gui::qt {

QtMainQueue::QtMainQueue() : context_(new QObject()) {}

QtMainQueue::~QtMainQueue() { delete context_; }

void QtMainQueue::post(std::function<void()> work) {
  QMetaObject::invokeMethod(context_, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

rx::Disposable QtMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  QObject* context = context_;
  // The timer is started on the queue's own thread, whichever thread posts.
  QMetaObject::invokeMethod(
      context_,
      [context, delay, cancelled, work = std::move(work)]() mutable {
        if (cancelled->load()) return;
        // Bound to the context, the timer dies with the queue. The flag is checked again on
        // firing, since disposal may come while it runs.
        QTimer::singleShot(delay, Qt::PreciseTimer, context, [cancelled, work = std::move(work)] {
          if (!cancelled->load()) work();
        });
      },
      Qt::QueuedConnection);
  return rx::Disposable([cancelled] { cancelled->store(true); });
}

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == context_->thread(); }

}  // namespace nexalis::gui::qt
