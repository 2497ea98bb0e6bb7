// The USB transport the table makes for each row by default: the parcel
// transport, with its own timing.
#include "daemon/connections/DeviceConnections.h"
#include "daemon/usb/link/NuvoLinkTransport.h"

namespace nexalis {

const Session::DeviceConnections::TransportFactory& Session::DeviceConnections::DefaultTransportFactory() {
  static const TransportFactory factory = [](uint32_t connectionId, int compression, bool keepDevice,
                                             IO::Transport::Ptr io, USB::Transport::Delegate& delegate,
                                             Core::WorkLoop::Ptr ownerLoop) -> USB::Transport::Ptr {
    return USB::NuvoLinkTransport::Create(connectionId, compression, keepDevice, std::move(io), delegate,
                                          std::move(ownerLoop));
  };
  return factory;
}

}  // namespace nexalis
