/*
 * Finds out how a probe server sees a local address and remembers the outcome for each address.
 * The first caller for an address creates its entry and probes with the mutex released; later
 * callers find the entry and wait until it is marked done. The probe loop ends early once an
 * answer shows the port unchanged.
 */
#include "common/natt/InterfaceState.h"

#include <arpa/inet.h>

#include "common/core/Logging.h"

namespace nexalis::Net::NATT {

InterfaceStateCache::InterfaceStateCache() : InterfaceStateCache(Options{}) {}

InterfaceStateCache::InterfaceStateCache(const Options& options) : options_(options) {}

const InterfaceState& InterfaceStateCache::Get(const address_v4& local) {
  NX_LOGGER(0);
  std::unique_lock<std::mutex> lock(mutex_);
  // Whoever inserts the entry does the probing. The reference to it outlasts the unlocked stretch
  // below because a std::map never moves its nodes and nothing here erases them.
  auto [it, added] = entries_.try_emplace(local.to_uint());
  Entry& entry = it->second;
  if (!added) {
    done_.wait(lock, [&entry] { return entry.done; });
    return entry.state;
  }
  logger.Debug("Probing UDP NAT-T compat from local '%s'", local.to_string().c_str());
  lock.unlock();
  const InterfaceState outcome = Probe(local);
  lock.lock();
  entry.state = outcome;
  entry.done = true;
  // Waiters for different addresses share this condition variable, so all are woken and each
  // checks its own entry.
  done_.notify_all();
  return entry.state;
}

InterfaceState InterfaceStateCache::Probe(const address_v4& local) const {
  NX_LOGGER(0);
  InterfaceState state;
  for (int n = 1; n <= options_.probes; ++n) {
    logger.Debug("Performing UDP NAT-Traversal probe #%d", n);
    address_v4 external;
    bool samePort = false;
    const bool answered = Tools::PollEIPD(local, external, samePort, options_.probe);
    state.external_ip = htonl(external.to_uint());
    state.natt_compatible = samePort;
    if (!answered) {
      logger.Warning("UDP NAT-T probing server is unavailable");
      // An unanswered probe uses up one of the tries, just as an answer with a changed port does.
      continue;
    }
    state.externally_visible = external == local;
    if (samePort) {
      if (state.externally_visible) {
        logger.Debug("UDP NAT-Traversal: probably we have externally visible ip '%s'", external.to_string().c_str());
      } else {
        logger.Debug("UDP NAT-Traversal from local '%s' is possible, external ip is '%s'", local.to_string().c_str(),
                     external.to_string().c_str());
      }
      break;
    }
    logger.Warning("UDP NAT-Traversal from local '%s' is impossible", local.to_string().c_str());
  }
  return state;
}

const InterfaceState& LocalInterfaceState(const address_v4& local) {
  static auto* cache = new InterfaceStateCache();  // references stay valid until exit
  return cache->Get(local);
}

}  // namespace nexalis::Net::NATT
