// The endpoints' Diffie-Hellman context, made once per size and process.
#include "daemon/endpoints/EndpointContext.h"

#include <thread>

#include "common/core/Logging.h"

namespace nexalis::Control::Host {

namespace {
constexpr int kLogChannel = 0;
}  // namespace

int ContextBits(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" ? kLoopbackContextBits : kContextBits;
}

ContextSource::Ptr ContextSource::Create(Maker maker) { return Ptr(new ContextSource(std::move(maker))); }

ContextSource::Ptr ContextSource::Process() {
  // Never destroyed: a making thread may still run at exit.
  static const Ptr* process = new Ptr(Create([](int bits) { return SSL::CreateContextDH(bits); }));
  return *process;
}

void ContextSource::Prepare(int bits) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new size counts even if its context already exists, so a waiter may have its answer
    // without any making; hence the wake-up below.
    wanted_ = bits;
    if (made_.count(bits) > 0 || making_.count(bits) > 0) {
      changed_.notify_all();
      return;
    }
    making_.insert(bits);
    // Clearing the old failure makes Wait block for this new try instead of returning empty at
    // once.
    failed_.erase(bits);
  }
  // The thread holds a reference to the source, so the source cannot be destroyed before Make has
  // finished.
  std::thread([self = shared_from_this(), bits] { self->Make(bits); }).detach();
}

void ContextSource::Make(int bits) {
  NX_LOGGER(kLogChannel);
  // Runs without the mutex, so that Ready and Prepare do not block for as long as the maker takes.
  SSL::Context context = maker_(bits);
  if (!context) logger.Error("Failed to make the %d-bit Diffie-Hellman context of the local endpoints.", bits);
  std::lock_guard<std::mutex> lock(mutex_);
  making_.erase(bits);
  if (context) {
    made_[bits] = context;
  } else {
    failed_.insert(bits);
  }
  changed_.notify_all();
}

SSL::Context ContextSource::Ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = made_.find(wanted_);
  return found == made_.end() ? SSL::Context() : found->second;
}

bool ContextSource::SettledLocked() const {
  // Other sizes do not count: with 2048 wanted, a finished 1024 leaves the waiter waiting.
  return wanted_ == 0 || made_.count(wanted_) > 0 || failed_.count(wanted_) > 0;
}

SSL::Context ContextSource::Wait(const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The mutex is held while `stop` runs, so `stop` must not call back into this source.
  changed_.wait(lock, [&] { return SettledLocked() || stop(); });
  auto found = made_.find(wanted_);
  return found == made_.end() ? SSL::Context() : found->second;
}

void ContextSource::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return making_.empty(); });
}

void ContextSource::WakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

}  // namespace nexalis::Control::Host
