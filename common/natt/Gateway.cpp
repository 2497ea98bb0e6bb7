/*
 * Follows one router from discovery to loss and back. Search asks the engine factories for a UPnP
 * or NAT-PMP engine and hands the result to Attach, which makes the gateway usable; CheckStatus
 * notices when the engine stops answering, and Recheck retries with growing delays until it
 * recovers or goes dead. Network calls run without the shared mutex, which is taken only around
 * the field updates that follow. Since that mutex is not recursive, none of the locking methods
 * may be called with it held.
 */
#include "common/natt/Gateway.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/core/Logging.h"

namespace nexalis::Net::NATT {

std::string DottedIPv4(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr address{networkOrder};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

bool UsableExternalIPv4(uint32_t networkOrder) {
  const uint8_t first = static_cast<uint8_t>(ntohl(networkOrder) >> 24);
  constexpr uint8_t kFirstMulticast = 224;  // 224.0.0.0/4, then 240.0.0.0/4 reserved
  return first != 0 && first < kFirstMulticast;
}

// Leaves networkOrder untouched on failure. All four octets are required, so "10.1" and an empty
// text are refused.
bool ParseDottedIPv4(const std::string& text, uint32_t& networkOrder) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  networkOrder = address.s_addr;
  return true;
}

// The context holds references to the mutex and the engine options, so both must outlive the
// gateway.
Gateway::Gateway(const GatewayKey& k, GatewayContext context)
    : key(k), local_ip(htonl(k.first)), gateway_ip(htonl(k.second)), context_(std::move(context)) {}

void Gateway::SetState(State s) {
  std::lock_guard<std::mutex> lock(context_.mutex);
  state = s;
}

// Built at the first call and then kept, so later changes of the addresses would not show in it.
const std::string& Gateway::Describe() {
  if (description_.empty()) {
    const std::string gateway = gateway_ip ? DottedIPv4(gateway_ip) : "???";
    const std::string local = local_ip ? DottedIPv4(local_ip) : "???";
    description_ = gateway + " (local IP: " + local + ")";
  }
  return description_;
}

bool Gateway::Search() {
  NX_LOGGER(0);
  const int flags = context_.setting(kUpnpFlagsSetting, kDefaultUpnpFlags);
  logger.Debug("#upnp flags 0x%02x", flags);
  if (flags & kUpnpFlagUpnp) {
    logger.Debug("#upnp try to find UPnP device for gateway %s", Describe().c_str());
    if (auto found = GatewayEngine::CreateUpnp(*this, context_.engines)) {
      logger.Debug("#upnp found UPnP device for gateway %s", Describe().c_str());
      Attach(found);
      return true;
    }
    logger.Debug("#upnp NO UPnP device for gateway %s", Describe().c_str());
  } else {
    logger.Debug("#upnp skip searching for UPnP device for gateway %s", Describe().c_str());
  }
  if (flags & kUpnpFlagNatPmp) {
    logger.Debug("#upnp try to find NAT-PMP device for gateway %s", Describe().c_str());
    if (auto found = GatewayEngine::CreateNatPmp(*this, context_.engines)) {
      logger.Debug("#upnp found NAT-PMP device for gateway %s", Describe().c_str());
      Attach(found);
      return true;
    }
    logger.Debug("#upnp NO NAT-PMP device for gateway %s", Describe().c_str());
  } else {
    logger.Debug("#upnp skip searching for NAT-PMP device for gateway %s", Describe().c_str());
  }
  return false;
}

// Needs a non-null engine. A gateway already marked removed gets the engine but keeps its state.
void Gateway::Attach(GatewayEngine::Ptr found) {
  GatewayEngine::Ptr previous;
  {
    std::lock_guard<std::mutex> lock(context_.mutex);
    previous = std::move(engine);
    engine = std::move(found);
    if (!removed) state = kOK;
    external_ip = engine->external_ip;
    refresh = true;
    next_check = 0;
    attempts = 0;
  }
  // The old engine is reset after the lock is released, because a reset may close a socket.
  if (previous) previous->Reset();
}

bool Gateway::CheckStatus() {
  NX_LOGGER(0);
  if (!engine) return false;
  if (engine->CheckStatus()) return true;
  std::lock_guard<std::mutex> lock(context_.mutex);
  // Only an OK gateway changes here; a lost one keeps its backoff schedule.
  if (state == kOK) {
    state = kLost;
    attempts = 0;
    // The setting and now callbacks run under the mutex, so they must not lock it themselves.
    if (context_.setting(kUpnpRechecksSetting, kDefaultUpnpRechecks) != 0) {
      next_check = context_.now() + 1;
    } else {
      logger.Debug("#upnp recheck disabled");
      next_check = 0;
      state = kDead;
    }
  }
  return false;
}

bool Gateway::Recheck() {
  NX_LOGGER(0);
  {
    std::lock_guard<std::mutex> lock(context_.mutex);
    ++attempts;
  }
  logger.Debug("#upnp attempt %d to re-check previously found gateway %s", attempts, Describe().c_str());
  if (engine) {
    logger.Debug("#upnp trying fast check");
    if (engine->CheckStatus()) {
      logger.Debug("#upnp gateway %s is responding again", Describe().c_str());
      std::lock_guard<std::mutex> lock(context_.mutex);
      if (!removed) state = kOK;
      refresh = true;
      next_check = 0;
      attempts = 0;
      return true;
    }
  }
  if (Search()) return true;
  std::lock_guard<std::mutex> lock(context_.mutex);
  const int rechecks = context_.setting(kUpnpRechecksSetting, kDefaultUpnpRechecks);
  if (attempts < rechecks) {
    // Attempt 1 waits 2 s and attempt 5 waits 32 s; from attempt 6 on, 64 would exceed the cap, so
    // it is 60 s. Testing attempts first also keeps the shift count small when many re-checks are
    // allowed.
    const time_t delay = attempts >= 6 ? kMaxRecheckDelay : std::min<time_t>(time_t{1} << attempts, kMaxRecheckDelay);
    next_check = context_.now() + delay;
  } else {
    logger.Debug("#upnp failed after %d attempts", attempts);
    next_check = 0;
    state = kDead;
  }
  return false;
}

void Gateway::ListMappings() {
  if (state == kOK && engine) engine->ListMappings();
}

}  // namespace nexalis::Net::NATT
