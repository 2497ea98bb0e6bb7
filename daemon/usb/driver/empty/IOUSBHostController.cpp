// IOUSBHostController of the kernel-extension build: the same interface with
// an empty implementation. Nothing is started, no controller interface is
// made and the delegate is not kept.
#include "daemon/usb/driver/IOUSBHostController.h"

// The empty implementation: it holds nothing.
class IOUSBHostController::Impl {};

IOUSBHostController::IOUSBHostController(Delegate*) : impl_(std::make_shared<Impl>()) {}

IOUSBHostController::~IOUSBHostController() = default;

bool IOUSBHostController::Startup(int) { return false; }

void IOUSBHostController::Shutdown() {}

bool IOUSBHostController::IsStarted() { return false; }

bool IOUSBHostController::AttachDevice(uint64_t, int) { return false; }

bool IOUSBHostController::DetachDevice(uint64_t) { return false; }

bool IOUSBHostController::CompleteTransfer(uint64_t, const void*, int, int) { return false; }
