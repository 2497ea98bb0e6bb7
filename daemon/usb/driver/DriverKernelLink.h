// The kernel-extension mode's part of a driver connection: what it holds of
// the kernel (private to the bridge's sources).
#pragma once

#include <cstdint>

#include "daemon/usb/driver/DriverConnection.h"
#include "platform/iokit/IOKit.h"
#include "platform/usbdev/Dispatch.h"

namespace nexalis::USB {

struct Driver::Connection::KernelLink {
  // The proxy service and the open controller client (with the extra
  // reference taken after the open).
  nxplatform::iokit::io_registry_entry_t proxy;
  nxplatform::iokit::io_connect_t connect = nullptr;
  bool referenced = false;
  // The mapped requests (memory type 0) and responses (type 1) queues.
  uint64_t requestsAddress = 0;
  uint64_t requestsSize = 0;
  uint64_t responsesAddress = 0;
  uint64_t responsesSize = 0;
  // The requests queue's notification port, the connection's queue and the
  // receive source on the port.
  nxplatform::iokit::mach_port_t port = nullptr;
  nxplatform::usbdev::DispatchQueue::Ptr queue;
  nxplatform::usbdev::DispatchSource::Ptr source;
};

}  // namespace nexalis::USB
