// The kernel's name for a receive port: the port object that user space
// allocated and handed in (a data queue's notification port, for one).
#pragma once

#include <memory>

#include "platform/usbdev/Dispatch.h"

namespace nxkernel {

using mach_port_t = std::shared_ptr<nxplatform::usbdev::AsyncPort>;
constexpr std::nullptr_t MACH_PORT_NULL = nullptr;

}  // namespace nxkernel
