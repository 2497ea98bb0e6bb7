/*
 * Builds the network access object of a session in one of two forms. One form forwards each call
 * to a service, choosing per service, at each call, between a given instance and the one shared by
 * the process; the other registers nothing. Since the choice depends only on a set of pointers
 * fixed at construction, a client is removed from the service it was added to.
 */
#include "daemon/session/SessionNetwork.h"

#include "common/natt/PortMapper.h"

namespace nexalis {

namespace {

// The given services, each falling back to the process's own.
class ServicesNetwork : public Session::Network {
 public:
  explicit ServicesNetwork(const Services& services) : services_(services) {}

  uint32_t AddNetInfoClient(Net::Info::ClientCallback callback) override {
    // Only the chosen arm of the conditional runs, so the callback is moved from once.
    const int id = services_.monitor ? services_.monitor->AddClient(std::move(callback))
                                     : Net::Info::AddClient(std::move(callback));
    // A result of 5 stays 5, while -1 becomes 0 and not 4294967295, which a caller would take for
    // a valid id.
    return id > 0 ? static_cast<uint32_t>(id) : 0;
  }

  void RemoveNetInfoClient(uint32_t id) override {
    // Lets a caller remove unconditionally, even when its registration had failed.
    if (id == 0) return;
    if (services_.monitor) {
      services_.monitor->RemoveClient(static_cast<int>(id));
    } else {
      Net::Info::RemoveClient(static_cast<int>(id));
    }
  }

  bool ReadInterfaces(Net::Info::Interfaces& out) override {
    return services_.monitor ? services_.monitor->Update(out) : Net::Info::Instance()->Update(out);
  }

  uint32_t AddPortMapperClient(uint16_t port, const std::string& mappings,
                               Net::NATT::ClientCallback callback) override {
    const int id = services_.mapper ? services_.mapper->AddClient(port, mappings, std::move(callback))
                                    : Net::NATT::AddPortMapperClient(port, mappings, std::move(callback));
    return id > 0 ? static_cast<uint32_t>(id) : 0;
  }

  void RemovePortMapperClient(uint32_t id) override {
    if (id == 0) return;
    if (services_.mapper) {
      services_.mapper->RemoveClient(static_cast<int>(id));
    } else {
      Net::NATT::RemovePortMapperClient(static_cast<int>(id));
    }
  }

  void OnNetworkInterfacesUpdated(const Net::Info::Interfaces& interfaces) override {
    if (services_.mapper) {
      services_.mapper->OnNetworkInterfacesUpdated(interfaces);
    } else {
      Net::NATT::OnNetworkInterfacesUpdated(interfaces);
    }
  }

  Net::NATT::InterfaceState LocalInterfaceState(const Net::NATT::address_v4& local) override {
    return services_.states ? services_.states->Get(local) : Net::NATT::LocalInterfaceState(local);
  }

 private:
  // Const, because a pointer changed between add and remove would send the id to another service.
  // The shared pointers keep given instances alive as long as this object.
  const Services services_;
};

class NoNetwork : public Session::Network {
 public:
  uint32_t AddNetInfoClient(Net::Info::ClientCallback) override { return 0; }
  void RemoveNetInfoClient(uint32_t) override {}
  // Leaves the argument untouched, so a caller must look at the result before using the set.
  bool ReadInterfaces(Net::Info::Interfaces&) override { return false; }
  uint32_t AddPortMapperClient(uint16_t, const std::string&, Net::NATT::ClientCallback) override { return 0; }
  void RemovePortMapperClient(uint32_t) override {}
  void OnNetworkInterfacesUpdated(const Net::Info::Interfaces&) override {}
  Net::NATT::InterfaceState LocalInterfaceState(const Net::NATT::address_v4&) override { return {}; }
};

}  // namespace

// All three pointers are empty here, so each choice falls to the process's own service.
std::shared_ptr<Session::Network> Session::Network::Create() { return Create(Services{}); }

std::shared_ptr<Session::Network> Session::Network::Create(const Services& services) {
  return std::make_shared<ServicesNetwork>(services);
}

std::shared_ptr<Session::Network> Session::Network::None() { return std::make_shared<NoNetwork>(); }

}  // namespace nexalis
