// usbhost::Queue: the serial queue on which a controller interface calls its
// command and doorbell handlers and on which its owner runs everything that
// touches the controller's state. One thread; tasks run in order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/core/WorkLoop.h"

namespace usbhost {

class Queue {
 public:
  using Ptr = std::shared_ptr<Queue>;
  using Task = std::function<void()>;

  static Ptr Create(const std::string& label);
  // Runs what was queued before, then ends the thread (joined unless the
  // last reference goes on the queue itself).
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& Label() const { return label_; }
  // Queues the task; false when the queue has ended.
  bool Async(Task task);
  // Runs the task on the queue and waits for it; inline when the caller is
  // the queue itself. False when it could not run.
  bool Sync(const Task& task);
  // Whether the calling thread is the queue's.
  bool IsCurrent() const;

 private:
  explicit Queue(std::string label);
  std::string label_;
  nexalis::Core::WorkLoop::Ptr loop_;
};

}  // namespace usbhost
