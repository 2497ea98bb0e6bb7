// The USB transport the table makes for each row by default.
#include "daemon/session/DeviceConnections.h"

namespace nexalis {

const Session::DeviceConnections::TransportFactory& Session::DeviceConnections::DefaultTransportFactory() {
  // The parcel transport is not linked into this build yet: rows are made
  // only with a factory given in the options.
  static const TransportFactory factory;
  return factory;
}

}  // namespace nexalis
