// A serial queue: work handed to it runs on its own thread, one item after
// another in the order given. The bridge logs and paces incoming event
// batches on one, so the library's thread and the main thread never wait for
// that. The queue's thread carries the label as its name in log lines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nexalis::gui {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs everything queued so far, then ends the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues work; returns at once.
  void async(std::function<void()> work);
  // Waits until all work queued before this call has run. Called on the
  // queue's own thread it returns at once (waiting there would never end).
  void sync();

  const std::string& label() const { return label_; }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  uint64_t queued_ = 0;  // items ever queued
  uint64_t done_ = 0;    // items that have run
  bool stopping_ = false;
  std::thread thread_;  // last: starts when everything above is made
};

}  // namespace nexalis::gui
