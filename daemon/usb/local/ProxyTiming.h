// The waits of the local-device proxies, process-wide: the pause between
// attempts to open a device or interface that another client holds, the
// wait for a device to settle after a configuration change, and the pause
// between attempts to find a device's interfaces. The defaults are the
// platform's; tests shorten them, or give a sleep of their own that moves a
// simulated clock instead of waiting.
#pragma once

#include <chrono>
#include <functional>

namespace nexalis::USB {

struct ProxyTiming {
  // Attempts to open a device or interface held by another client.
  static constexpr int kOpenAttempts = 5;
  // Attempts to find a device's interfaces after a configuration change.
  static constexpr int kClaimAttempts = 5;

  std::chrono::milliseconds openRetryDelay{200};
  std::chrono::milliseconds quietTimeout{10000};
  std::chrono::milliseconds claimRetryDelay{200};
  // Sleeps the calling thread when empty.
  std::function<void(std::chrono::milliseconds)> sleep;

  static ProxyTiming Get();
  // Installs new waits; returns the ones they replace (tests restore them).
  static ProxyTiming Set(ProxyTiming timing);
  // Sleeps as the current timing says.
  static void Sleep(std::chrono::milliseconds duration);
};

}  // namespace nexalis::USB
