// The transfers side of the controller: one pass of the transfers thread
// (schedule walk, then interrupt commit and withdrawal), the daemon's
// responses, cancels and port resets, all through the schedule walker
// (NuvolinkTransfers), and what the walker reaches of this controller.
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkVHC.h"

namespace nuvolink {

using namespace nxkernel;

void NuvolinkVHC::TransfersWorker() {
  if (!HasRegisters()) return;
  TranslationScope scope(this);
  const bool periodicDisabled = TakePeriodicDisabled();
  const bool asyncDisabled = TakeAsyncDisabled();
  const bool runStopped = TakeRunStopped();
  const bool doorbell = TakeDoorbell();
  // Interrupt on Async Advance answers the doorbells once no walk that
  // began before them can still read the asynchronous list and nothing is
  // left of what the guest unlinked: the pass that took the last doorbell
  // leaves that list alone, the walks after it have been round it afresh,
  // and the transfers whose queue heads they no longer reached are
  // cancelled and forgotten. A guest may reuse what it unlinked from then on.
  // A list that stopped (a schedule disabled, Run cleared) has its
  // transfers forgotten and cancelled by this pass before the guest sees
  // the stop in USBSTS and may take its queue heads back.
  if (transfers_.Walk(periodicDisabled || runStopped, asyncDisabled || runStopped, doorbell)) {
    RaiseInterrupt(ehci::kStsAsyncAdvance);
    doorbellsAnswered_.store(doorbellsTaken_);
  }
  if (periodicDisabled || asyncDisabled || runStopped) FinishStops(periodicDisabled, asyncDisabled, runStopped);
  CommitInterrupts();
  WithdrawInterrupts();
}

IOReturn NuvolinkVHC::OnTransferComplete(uint64_t context, uint32_t status, const void* data, uint32_t dataLength,
                                         const nuvhci_iso_frame_response* /*frames*/, uint32_t /*frameCount*/) {
  // No isochronous request is ever sent: frame records are not looked at.
  // The completion's interrupt is committed, a transfer's further qTDs are
  // sent and a timed-out transfer is sent again, by a pass that need not
  // wait for the next tick.
  uint32_t result = 0;
  {
    TranslationScope scope(this);
    result = transfers_.OnTransferComplete(context, status, data, dataLength);
  }
  if (result == 0) WakeupTransfersForWork();
  return kIOReturnSuccess;
}

void NuvolinkVHC::SendResetPort(unsigned port) {
  std::vector<Port> ports = Ports();
  if (port >= ports.size()) return;
  // The tick never waits for room on the daemon's queue: the transfers
  // thread sends the reset, woken for it whether or not a schedule runs.
  if (!transfers_.QueueResetPort(port, ports[port].deviceId)) {
    Log(NUVHCI_LOG_ERROR, "SendResetPort", "Port#%u: too many resets waiting, reset not sent", port);
    return;
  }
  WakeupTransfersForWork();
}

void NuvolinkVHC::CancelDeviceSlots(unsigned /*port*/, uint64_t deviceId, uint32_t address) {
  transfers_.CancelDevice(address, deviceId);
}

void NuvolinkVHC::ResetTransfers() { transfers_.Reset(); }

// ---- what the walker reaches ----

ehci::OpRegs* NuvolinkVHC::TransfersLink::GuestRegisters() {
  uint8_t* page = owner_->RegisterPage();
  return page != nullptr ? reinterpret_cast<ehci::OpRegs*>(page + ehci::kCapLength) : nullptr;
}

void* NuvolinkVHC::TransfersLink::ToVirtual(uint64_t busAddress, uint32_t length) {
  auto* first = static_cast<uint8_t*>(owner_->ToVirtual(busAddress));
  if (first == nullptr || length <= 1) return first;
  // The whole range must be memory, and at consecutive kernel addresses.
  auto* last = static_cast<uint8_t*>(owner_->ToVirtual(busAddress + length - 1));
  return last == first + length - 1 ? first : nullptr;
}

void NuvolinkVHC::TransfersLink::StatusBitsSet(uint32_t bits) { owner_->statusBitsSet(bits); }

void NuvolinkVHC::TransfersLink::StatusBitsClear(uint32_t bits) { owner_->statusBitsClear(bits); }

void NuvolinkVHC::TransfersLink::RaiseInterrupt(uint32_t bit) { owner_->PendInterrupt(bit); }

bool NuvolinkVHC::TransfersLink::FindPortByAddress(uint32_t address, NuvolinkTransfers::PortDevice* device) {
  Port record;
  const int port = owner_->PortByAddress(address, &record);
  if (port < 0 || record.deviceId == 0) return false;
  device->port = static_cast<unsigned>(port);
  device->deviceId = record.deviceId;
  device->speed = record.speed;
  return true;
}

void NuvolinkVHC::TransfersLink::SetPortAddress(unsigned port, uint32_t address) {
  owner_->SetPortAddress(port, address);
}

bool NuvolinkVHC::TransfersLink::SendCtrlRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint,
                                                 uint8_t direction, const IOUSBDevRequest* setup, uint32_t length,
                                                 const void* data) {
  OSPtr<NuvolinkUserClient> client = owner_->GetUserClient();
  return client && client->SendCtrlRequest(context, deviceId, endpoint, direction, setup, length, data);
}

bool NuvolinkVHC::TransfersLink::SendBulkRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint,
                                                 uint8_t direction, uint32_t length, const void* data) {
  OSPtr<NuvolinkUserClient> client = owner_->GetUserClient();
  return client && client->SendBulkRequest(context, deviceId, endpoint, direction, length, data);
}

bool NuvolinkVHC::TransfersLink::SendCancelRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint,
                                                   uint8_t direction) {
  OSPtr<NuvolinkUserClient> client = owner_->GetUserClient();
  return client && client->SendCancelRequest(context, deviceId, endpoint, direction);
}

bool NuvolinkVHC::TransfersLink::SendResetPort(uint64_t context, uint64_t deviceId) {
  OSPtr<NuvolinkUserClient> client = owner_->GetUserClient();
  return client && client->SendResetPort(context, deviceId);
}

void NuvolinkVHC::TransfersLink::Log(int level, const char* function, const char* message) {
  owner_->Log(level, function, "%s", message);
}

}  // namespace nuvolink
