// Fuzzes the receive rules of request packets and the URB helpers on what a
// peer sends: any body must give a packet whose data lies within the body,
// serialize back to the same header, and never be read or written past its
// data by the URB access check and the field setters.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/NuvoInput.h"
#include "usb/nuvo/Compression.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/buffer.h"

namespace {

int fuzzOne(const uint8_t* data, size_t size) {
  nuvo::WUNP_in::Ptr packet = nuvo::receiveWunp(data, size);
  if (size < nuvo::kWunpHeaderBytes) {
    if (packet) std::abort();
    return 0;
  }
  if (!packet) std::abort();
  const uint64_t declared = nuvo::le::load32(data + nuvo::kOffDataLength);
  if (packet->data.size() > size - nuvo::kWunpHeaderBytes || packet->data.size() > declared) std::abort();

  size_t out = 0;
  nuvo::buffer parcel = nuvo::serializeWunp(*packet, nuvo::kCompressNone, nuvo::kDirectionServer, out);
  if (parcel.size() != nuvo::kWunpParcelHeaderBytes + packet->data.size()) std::abort();
  // Everything read back must reproduce the fields (IndefService is never read).
  const uint8_t* h = parcel.data() + 24;
  if (std::memcmp(h + nuvo::kOffIrp, data + nuvo::kOffIrp, 8) != 0) std::abort();
  if (std::memcmp(h + nuvo::kOffParameters, data + nuvo::kOffParameters, nuvo::kParametersBytes) != 0) std::abort();

  nuvo::UrbViews views = nuvo::urbAccess(*packet, nuvo::kQuietCheck);
  nuvo::UrbView urb = nuvo::selectedUrb(views);
  if (urb) {
    // Every accessor stays inside the data, whatever the offset.
    for (size_t offset = 0; offset < urb.size() + 8; offset += 3) {
      if (urb.fits(offset, 4) != urb.setU32(offset, urb.u32(offset))) std::abort();
      urb.setU64(offset, urb.u64(offset));
    }
    urb.setStatus(urb.Status());
    urb.setTransferBufferLength(urb.TransferBufferLength());
    uint8_t setup[8];
    if (urb.SetupPacket(setup)) urb.setSetupPacket(setup);
    nuvo::UsbdInterfaceInformation record = urb.selectedInterface();
    for (uint32_t i = 0; i < 4; ++i) record.setPipeFlags(i, record.PipeFlags(i));
    record.PipeHandle(record.NumberOfPipes());
    auto [after, count] = urb.trailing();
    if (after != nullptr && after + count != urb.bytes() + urb.size()) std::abort();
    nuvo::selectInterfaceUrbLength(urb, 2);
    nuvo::selectConfigurationUrbLength(urb, {1, 0, 3});
  }
  nuvo::hasURB(*packet);
  nuvo::setTransferLength(*packet, 1);
  nuvo::setUrbStatus(packet, 0xC0000004);
  nuvo::callRecord(*packet);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nuvo::fuzzing::RunInput(fuzzOne, data, size);
}
