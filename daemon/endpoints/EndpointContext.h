// The TLS context of the local endpoints (anonymous Diffie-Hellman), made
// once per process on a thread of its own while the endpoints already
// accept: every client accepted before it exists waits for it, and all of
// them go on together when it is ready (one broadcast, not one signal per
// client).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/ssl/SSL.h"

namespace nexalis::Control::Host {

// Diffie-Hellman group size of the endpoints for the host they listen on.
inline constexpr int kLoopbackContextBits = 1024;
inline constexpr int kContextBits = 2048;
// 1024 bits for "127.0.0.1", "::1" and "localhost", 2048 for any other host.
int ContextBits(const std::string& host);

class ContextSource : public std::enable_shared_from_this<ContextSource> {
 public:
  using Ptr = std::shared_ptr<ContextSource>;
  using Maker = std::function<SSL::Context(int bits)>;

  static Ptr Create(Maker maker);
  // The process's source over SSL::CreateContextDH; it lives as long as the
  // process, so each size is made at most once.
  static Ptr Process();

  // Makes the context of that size the one Wait gives, and starts making
  // it on a detached thread unless it exists or is being made (a size whose
  // making failed is tried again).
  void Prepare(int bits);
  // The prepared context when it exists; empty otherwise (no wait).
  SSL::Context Ready();
  // Waits until the prepared context is made; empty when its making failed,
  // nothing was prepared, or `stop` returned true (it is asked again on
  // every wake-up, see WakeAll).
  SSL::Context Wait(const std::function<bool()>& stop);
  // Wakes every waiter so that it asks its stop condition again.
  void WakeAll();
  // Returns once no context is being made, so that no TLS work outlives the
  // endpoints (the daemon cleans up its TLS library after them).
  void WaitIdle();

 private:
  explicit ContextSource(Maker maker) : maker_(std::move(maker)) {}
  void Make(int bits);
  // Whether Wait has an answer: the prepared context or its failure.
  bool SettledLocked() const;

  const Maker maker_;
  std::mutex mutex_;  // every member below
  std::condition_variable changed_;
  int wanted_ = 0;
  std::map<int, SSL::Context> made_;
  std::set<int> making_;
  std::set<int> failed_;
};

}  // namespace nexalis::Control::Host
