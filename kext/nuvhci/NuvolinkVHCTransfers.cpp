// The transfers side of the controller: the schedule walk and the requests
// to the daemon. This is its outer shape (interrupt commit and withdrawal
// after each pass, reset-port and cancel requests); the walk itself comes
// with the schedule work.
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkVHC.h"

namespace nuvolink {

using namespace nxkernel;

void NuvolinkVHC::TransfersWorker() {
  if (!HasRegisters()) return;
  CommitInterrupts();
  WithdrawInterrupts();
}

IOReturn NuvolinkVHC::OnTransferComplete(uint64_t context, uint32_t /*status*/, const void* /*data*/,
                                         uint32_t /*dataLength*/, const nuvhci_iso_frame_response* /*frames*/,
                                         uint32_t /*frameCount*/) {
  const unsigned slot = static_cast<unsigned>(context & kContextSlotMask);
  if (slots_[slot].state.load() != kSlotAtDaemon) {
    Log(NUVHCI_LOG_DEBUG, "OnTransferComplete", "bad transfer state: Context - 0x%llx",
        static_cast<unsigned long long>(context));
  }
  return kIOReturnSuccess;
}

void NuvolinkVHC::SendResetPort(unsigned port) {
  std::vector<Port> ports = Ports();
  if (port >= ports.size()) return;
  const uint64_t sequence = resetSequence_.fetch_add(1);
  const uint64_t context = ((static_cast<uint64_t>(port) + 1) << kContextPortShift) | (sequence << kContextResetShift);
  if (OSPtr<NuvolinkUserClient> client = GetUserClient()) client->SendResetPort(context, ports[port].deviceId);
}

void NuvolinkVHC::CancelDeviceSlots(unsigned /*port*/, uint64_t deviceId, uint32_t address) {
  OSPtr<NuvolinkUserClient> client = GetUserClient();
  for (unsigned endpoint = 0; endpoint < 16; ++endpoint) {
    for (unsigned direction = 0; direction < 2; ++direction) {
      const unsigned index = (endpoint << 8) | (direction ? kSlotDirectionBit : 0) | (address & 0x7F);
      TransferSlot& slot = slots_[index];
      if (slot.state.exchange(kSlotIdle) == kSlotAtDaemon && client) {
        client->SendCancelRequest(index, deviceId, static_cast<uint8_t>(endpoint), static_cast<uint8_t>(direction));
      }
    }
  }
}

void NuvolinkVHC::ResetTransfers() {
  walkState_ = 0;
  walkLink_ = 0;
  walkQTD_ = 0;
  for (TransferSlot& slot : slots_) slot.state.store(kSlotIdle);
  resetSequence_.store(0);
}

}  // namespace nuvolink
