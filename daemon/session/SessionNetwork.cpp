#include "daemon/session/SessionNetwork.h"

namespace nexalis {

namespace {

// Registers nothing: this build has no interface monitor or port mapper
// joined to sessions yet, so a session reports no interfaces or mappings.
class NoNetwork : public Session::Network {
 public:
  uint32_t AddNetInfoClient(SessionImpl&) override { return 0; }
  void RemoveNetInfoClient(uint32_t) override {}
  uint32_t AddPortMapperClient(SessionImpl&, uint16_t, const std::string&) override { return 0; }
  void RemovePortMapperClient(uint32_t) override {}
};

}  // namespace

std::shared_ptr<Session::Network> Session::Network::Create() { return std::make_shared<NoNetwork>(); }

}  // namespace nexalis
