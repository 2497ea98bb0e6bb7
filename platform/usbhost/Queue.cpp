#include "platform/usbhost/Queue.h"

namespace usbhost {

Queue::Ptr Queue::Create(const std::string& label) { return Ptr(new Queue(label)); }

Queue::Queue(std::string label)
    : label_(std::move(label)), loop_(nexalis::Core::WorkLoop::Create(label_.c_str())) {
  loop_->Launch(1);
}

Queue::~Queue() { loop_->Terminate(false); }

bool Queue::Async(Task task) { return loop_->Perform(std::move(task)); }

bool Queue::Sync(const Task& task) {
  if (loop_->IsInWorkerThread()) {
    task();
    return true;
  }
  return loop_->PerformSync(task);
}

bool Queue::IsCurrent() const { return loop_->IsInWorkerThread(); }

}  // namespace usbhost
