// Fuzz target: request packets from a peer, fed one after another to one
// server translator over a platform that answers at once or later.
//
// Input: one flag byte (bit 0: URB tracing on, bit 1: the platform keeps
// packets and completes them later, bit 2: no PnP information, bits 3-5:
// device speed, bit 6: sends fail), then records of a u16 length (little-
// endian) and a parcel body of that length. A handle field (PipeHandle or
// the select-interface ConfigurationHandle, at the same offset in both
// layouts) holding 0xFEEDxxxx (32-bit) or 0xFEEDFACE0000xxxx (64-bit) is
// replaced by the handle of endpoint xx of the current configuration, or by
// the configuration's handle for xx = 0xFF, so transfers reach the platform.
//
// Checks: nothing is read or written outside a packet (the sanitizers), and
// every packet the server sends parses back as an answer.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/NuvoInput.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/IdleNet.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/Server.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/buffer.h"

namespace {

using nuvo::Server;
using Packet = Server::Packet;

constexpr size_t kMaxKept = 64;                  // packets the platform keeps before it completes them
constexpr size_t kMaxTransferBytes = 64 * 1024;  // what the platform fills for an IN transfer

class FuzzHub : public nuvo::IdleNet {
 public:
  int sendResult = 0;
  const std::shared_ptr<velmaric::Device>& getName() override { return device_; }
  uint32_t getDeviceId() override { return 1; }
  std::string getPeerName() override { return {}; }
  int send(const nuvo::buffer& parcel, size_t*) override {
    nuvo::fuzzing::CheckServerAnswer(parcel);
    return sendResult;
  }

 private:
  std::shared_ptr<velmaric::Device> device_;
};

class FuzzServer : public Server {
 public:
  FuzzServer(Net* hub, bool defer) : Server(hub), defer_(defer) {}
  using Server::setPnPInfo;

  void completeAll() {
    std::vector<Packet> kept;
    kept.swap(kept_);
    for (const Packet& packet : kept) {
      Packet answer = packet->callback ? packet->callback(packet) : packet;
      if (answer) sendWunp(answer);
    }
  }

  int enqueue(const nuvo::buffer&, const Completion&) override { return 78; }
  int enqueue_ioctl(uintptr_t, uint32_t, int, nuvo::buffer, Completion) override { return 78; }
  int dequeue(const nuvo::buffer&) override { return 78; }
  int resetEndpoint(uint32_t) override { return 78; }
  double getReadTimeout() override { return 100; }
  void onReadTimeout() override {}

  Packet pnp_mn_query_pnp_device_state(const Packet& p) override { return plain(p); }
  Packet ioctl_usb_reset_port(const Packet& p) override { return plain(p); }
  Packet ioctl_usb_get_port_status(const Packet& p) override { return plain(p); }
  Packet fi_query_bus_time(const Packet& p) override { return plain(p); }
  Packet fi_query_bus_time_ex(const Packet& p) override { return plain(p); }
  Packet pnp_mn_start_device(const Packet& p) override { return plain(p); }
  Packet pnp_mn_remove_device(const Packet& p) override { return plain(p); }
  Packet pnp_mn_cancel_remove_device(const Packet& p) override { return plain(p); }
  Packet urb_get_current_frame_number(const Packet& p) override {
    nuvo::UrbView urb = nuvo::selectedUrb(nuvo::urbAccess(*p, nuvo::kQuietCheck));
    urb.setFrameNumber(0);
    return nuvo::setUrbStatus(p, 0);
  }
  void do_cancel_irp(uint32_t irp) override {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)->Irp == irp) {
        kept_.erase(it);
        return;
      }
    }
  }
  uint32_t do_unconfigure_device(const Packet&) override { return next(); }
  uint32_t do_urb_select_configuration(const Packet&, const nuvo::ConfigurationDescr::Ptr& c) override {
    if (!c) std::abort();
    return next();
  }
  uint32_t do_urb_select_interface(const Packet&, const nuvo::InterfaceDescr::Ptr& i) override {
    if (!i) std::abort();
    return next();
  }
  Packet do_urb_get_configuration(const Packet& p, nuvo::UrbView urb, uint32_t) override { return transfer(p, urb, 1); }
  Packet do_urb_get_interface(const Packet& p, nuvo::UrbView urb, uint32_t, uint16_t) override {
    return transfer(p, urb, 1);
  }
  Packet do_urb_get_ms_feature_descriptor(const Packet& p, nuvo::UrbView urb, int) override {
    return transfer(p, urb, urb.TransferBufferLength());
  }
  Packet do_urb_control_transfer_ex(const Packet& p, nuvo::UrbView urb, bool noInData, uint32_t) override {
    return transfer(p, urb, noInData ? 0 : urb.TransferBufferLength());
  }
  Packet do_urb_bulk_or_interrupt_transfer(const Packet& p, nuvo::UrbView urb, const nuvo::EndpointDescr::Ptr& e,
                                           uint32_t length, bool out) override {
    if (!e) std::abort();
    return transfer(p, urb, out ? 0 : length);
  }
  Packet do_urb_isoc_transfer(const Packet& p, nuvo::UrbView urb, const nuvo::EndpointDescr::Ptr& e,
                              bool out) override {
    if (!e) std::abort();
    return transfer(p, urb, out ? 0 : urb.TransferBufferLength());
  }
  Packet do_urb_control_feature_request(const Packet& p, nuvo::UrbView urb, uint8_t, uint8_t) override {
    return transfer(p, urb, 0);
  }
  Packet do_urb_control_vendor_or_class_request(const Packet& p, nuvo::UrbView urb, uint8_t, bool out) override {
    return transfer(p, urb, out ? 0 : urb.TransferBufferLength());
  }
  Packet do_urb_control_descriptor_request(const Packet& p, nuvo::UrbView urb, uint8_t, uint8_t, uint16_t,
                                           bool get) override {
    return transfer(p, urb, get ? urb.TransferBufferLength() : 0);
  }
  Packet do_urb_control_get_status_request(const Packet& p, nuvo::UrbView urb, uint8_t, uint8_t) override {
    return transfer(p, urb, 2);
  }
  Packet do_urb_pipe_request(const Packet& p, const nuvo::EndpointDescr::Ptr& e, int) override {
    if (!e) std::abort();
    return keepOr(nuvo::setUrbStatus(p, next()));
  }
  int do_get_descriptor_from_node_connection(const uint8_t*, nuvo::buffer&) override { std::abort(); }
  Packet do_get_hub_descriptor(const Packet&) override { std::abort(); }

 private:
  uint32_t next() {
    static constexpr uint32_t kStatuses[] = {0, 0xC0000004, 0xC0000E00, 0xC0007000, 0xC0010000, 0};
    return kStatuses[turn_++ % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
  }
  Packet keepOr(const Packet& p) {
    if (!defer_ || kept_.size() >= kMaxKept || turn_ % 3 == 0) return p;
    kept_.push_back(p);
    return nullptr;
  }
  Packet plain(const Packet& p) {
    p->Status = next();
    return keepOr(p);
  }
  // An IN transfer delivers up to `length` bytes into the area behind the URB.
  Packet transfer(const Packet& p, nuvo::UrbView urb, size_t length) {
    const size_t n = std::min(length, kMaxTransferBytes);
    if (n > 0) {
      uint8_t* area = Server::prepareTransferBuffer(p, urb, n);
      if (area != nullptr) {
        for (size_t i = 0; i < n; ++i) area[i] = static_cast<uint8_t>(i);
        urb.setTransferBufferLength(static_cast<uint32_t>(n));
      }
    }
    return keepOr(nuvo::setUrbStatus(p, next()));
  }

  bool defer_;
  std::vector<Packet> kept_;
  unsigned turn_ = 0;
};

std::shared_ptr<nuvo::PnPInfo> pnpInfo(int speed) {
  auto info = std::make_shared<nuvo::PnPInfo>();
  const uint8_t descriptor[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0xCD, 0xAB, 0, 1, 1, 2, 3, 1};
  std::copy(std::begin(descriptor), std::end(descriptor), info->deviceDescriptor.begin());
  info->speed = speed;
  info->product = "Fuzz Device";
  info->serial = "F,1";
  info->root_hub_pid = 2;
  info->root_hub_product = "EHCI Host Controller";
  return info;
}

// Puts the configuration's real handles where the input asks for them.
void patchHandles(const Server& server, const Packet& packet) {
  const auto& configuration = server.currentConfiguration();
  if (!configuration || packet->MajorFunction != 0x0F) return;
  nuvo::UrbView urb(packet->data.data(), packet->data.size(), packet->is64);
  const size_t offset = nuvo::UrbView::pipeHandleOffset(packet->is64);
  if (!urb.fits(offset, urb.ptrBytes())) return;
  const uint64_t value = urb.ptr(offset);
  const uint64_t magic = packet->is64 ? 0xFEEDFACE00000000ull : 0xFEED0000ull;
  const uint64_t mask = packet->is64 ? 0xFFFFFFFFFFFF0000ull : 0xFFFF0000ull;
  if ((value & mask) != magic) return;
  const size_t index = value & 0xFF;
  if (index == 0xFF) {
    urb.setPtr(offset, configuration->handle());
    return;
  }
  size_t n = 0;
  for (size_t i = 0; i < configuration->interfaceCount(); ++i) {
    for (const auto& endpoint : configuration->interfaceAt(i)->endpoints) {
      if (n++ == index) {
        urb.setPtr(offset, endpoint->handle);
        return;
      }
    }
  }
}

int fuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  nuvo::setTraceUrbOverride(flags & 1);
  FuzzHub hub;
  hub.sendResult = (flags & 0x40) ? 60 : 0;
  FuzzServer server(&hub, (flags & 2) != 0);
  if ((flags & 4) == 0) server.setPnPInfo(pnpInfo((flags >> 3) & 7));
  nuvo::Crypt crypt = server.createCrypt(nullptr);
  server.startup();

  size_t at = 1;
  while (size - at >= 2) {
    const size_t length = nuvo::le::load16(data + at);
    at += 2;
    const size_t take = std::min(length, size - at);
    Packet packet = nuvo::receiveWunp(data + at, take);
    at += take;
    if (!packet) continue;
    patchHandles(server, packet);
    crypt.onReceived()(packet);
  }
  server.completeAll();
  server.shutdown();
  nuvo::setTraceUrbOverride(-1);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nuvo::fuzzing::RunInput(fuzzOne, data, size);
}
