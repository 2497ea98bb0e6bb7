/*
 * Keeps one process-wide timing behind a mutex: Get and Set pass whole copies in and out under it,
 * and Sleep works from such a copy.
 */
#include "daemon/usb/local/ProxyTiming.h"

#include <mutex>
#include <thread>

namespace nexalis::USB {

namespace {

std::mutex& TimingMutex() {
  static std::mutex mutex;
  return mutex;
}

ProxyTiming& Current() {
  static ProxyTiming timing;
  return timing;
}

}  // namespace

ProxyTiming ProxyTiming::Get() {
  std::lock_guard<std::mutex> lock(TimingMutex());
  return Current();
}

ProxyTiming ProxyTiming::Set(ProxyTiming timing) {
  std::lock_guard<std::mutex> lock(TimingMutex());
  ProxyTiming old = std::move(Current());
  Current() = std::move(timing);
  return old;
}

void ProxyTiming::Sleep(std::chrono::milliseconds duration) {
  // Get's lock is released before the wait starts, so a long sleep holds up no other caller and a
  // custom one may call Get or Set.
  std::function<void(std::chrono::milliseconds)> sleep = Get().sleep;
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace nexalis::USB
