// Request routing of a hub: packets from the translator go out to the
// connections, packets from a connection go to the translator. In shared mode
// several connections use one device, one at a time: the current adapter's
// requests go to the device, the others wait until it has been idle for
// adapterIdleMs, each response goes only to the connection whose request it
// answers, and a repeated SELECT_CONFIGURATION is answered by the hub itself.

#include "common/core/Logging.h"
#include "common/core/PathCounters.h"
#include "daemon/usb/link/LinkLog.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"

namespace nexalis::USB {

namespace {

namespace Logging = Core::Logging;
namespace le = nuvo::le;

constexpr int kLogChannel = LinkLog::kChannel;
constexpr size_t kSelectConfigurationMinData = 20;  // bytes of a select-configuration URB
constexpr uint32_t kIoControlFunctionLimit = 4;     // IoControlCode & 0xFFFF below this: a URB
constexpr uint16_t kUrbFunctionSelectConfiguration = 0;
constexpr uint32_t kKindResponse = 1;  // kind of a serialized answer before the transport maps it

// Parcel offsets of a serialized packet (nuvo::serializeWunp).
constexpr size_t kOffType = 16;
constexpr size_t kOffHeader = nuvo::kParcelPrefixBytes;
constexpr size_t kOffData = nuvo::kWunpParcelHeaderBytes;

bool Enabled(int level) { return Logging::GetLevel(kLogChannel) >= level; }

using LinkLog::Log;

// The select-configuration test: Cancel 0, at least 20 bytes of data,
// internal device control, a URB submission, URB function 0, and for a
// response URB status 0.
bool IsSelectConfiguration(uint32_t cancel, uint8_t majorFunction, uint32_t ioControlCode, const uint8_t* data,
                           size_t dataBytes, bool response) {
  if (cancel != 0 || dataBytes < kSelectConfigurationMinData) return false;
  if (majorFunction != nuvo::kIrpMjInternalDeviceControl) return false;
  if ((ioControlCode & 0xFFFF) >= kIoControlFunctionLimit) return false;
  if (le::load16(data + 2) != kUrbFunctionSelectConfiguration) return false;
  return !response || le::load32(data + 4) == 0;
}

}  // namespace

int NuvoLinkHub::send(const nuvo::buffer& parcel, size_t*) {
  if (parcel.size() < kOffData) return 22;
  const uint8_t* header = parcel.data() + kOffHeader;
  const uint32_t indefService = le::load32(header + nuvo::kOffIndefService);
  if (Enabled(Logging::kDebug)) {
    Log(name_, Logging::kDebug, "send: wunp->Irp=%d, wunp->IndefService=0x%08x",
        static_cast<int>(le::load32(header + nuvo::kOffIrp)), indefService);
  }
  const bool response = (le::load32(parcel.data() + kOffType) & 0x0F) == kKindResponse;
  if (IsShared() && response) {
    TransportPtr transport;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = transports_.find(indefService);
      if (it != transports_.end()) transport = it->second;
    }
    const size_t dataBytes = parcel.size() - kOffData;
    if (IsSelectConfiguration(le::load32(header + nuvo::kOffCancel), header[nuvo::kOffMajorFunction],
                              le::load32(header + nuvo::kOffParameters + nuvo::kIoControlCodeOffset),
                              parcel.data() + kOffData, dataBytes, true)) {
      std::lock_guard<std::mutex> lock(configuration_lock_);
      remembered_configuration_ = nuvo::buffer::fromBytes(parcel.data() + kOffData, dataBytes);
    }
    if (!transport) return 19;
    return transport->SendPacket(parcel);
  }
  // One connection (the using side, a device in exclusive mode) is the
  // common case: its transport is taken without a list.
  TransportPtr only;
  std::vector<TransportPtr> transports;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (transports_.size() == 1) {
      only = transports_.begin()->second;
    } else {
      transports.reserve(transports_.size());
      for (const auto& [id, transport] : transports_) transports.push_back(transport);
    }
  }
  if (only) {
    only->SendPacket(parcel);
    return 0;
  }
  // A transport changes the parcel in place (numbering, encipherment), so
  // each but the last gets a copy of its own.
  for (size_t i = 0; i < transports.size(); ++i) {
    const bool last = i + 1 == transports.size();
    if (!last) PathCounters::Copy(PathCounters::Direction::kIn, parcel.size());
    transports[i]->SendPacket(last ? parcel : nuvo::buffer::fromBytes(parcel.data(), parcel.size()));
  }
  return 0;
}

int NuvoLinkHub::sendGather(const nuvo::buffer& head, const nuvo::buffer& data, size_t* outLength) {
  // Shared mode routes by the whole parcel: joined, as Net does.
  if (IsShared() || head.size() < kOffData) return Net::sendGather(head, data, outLength);
  if (Enabled(Logging::kDebug)) {
    const uint8_t* header = head.data() + kOffHeader;
    Log(name_, Logging::kDebug, "send: wunp->Irp=%d, wunp->IndefService=0x%08x",
        static_cast<int>(le::load32(header + nuvo::kOffIrp)), le::load32(header + nuvo::kOffIndefService));
  }
  std::vector<TransportPtr> transports;
  {
    std::lock_guard<std::mutex> lock(lock_);
    transports.reserve(transports_.size());
    for (const auto& [id, transport] : transports_) transports.push_back(transport);
  }
  // A transport changes the head in place, never the data.
  for (size_t i = 0; i < transports.size(); ++i) {
    const bool last = i + 1 == transports.size();
    transports[i]->SendPacket(last ? head : nuvo::buffer::fromBytes(head.data(), head.size()), data);
  }
  return 0;
}

void NuvoLinkHub::SendDataToDriver(const TransportPtr& transport, const std::shared_ptr<nuvo::WUNP_in>& packet) {
  if (!packet) return;
  {
    std::lock_guard<std::mutex> lock(translator_lock_);
    if (!delivering_) {
      // The reader runs before the translator has started: the packet waits.
      early_.push_back(Pending{transport, packet});
      return;
    }
  }
  Route(transport, packet);
}

void NuvoLinkHub::Route(const TransportPtr& transport, const std::shared_ptr<nuvo::WUNP_in>& packet) {
  if (!IsShared()) {
    Deliver(packet);
    return;
  }
  Core::WorkLoop::Ptr loop = Loop();
  if (!loop) return;
  if (!loop->IsInWorkerThread()) {
    auto self = shared_from_this();
    PathCounters::HandOff(PathCounters::Direction::kOut);  // shared mode: the hub's loop takes it up
    loop->Perform([self, transport, packet] { self->SendDataToDriverOnLoop(transport, packet); });
    return;
  }
  SendDataToDriverOnLoop(transport, packet);
}

void NuvoLinkHub::SendDataToDriverOnLoop(const TransportPtr& transport, const std::shared_ptr<nuvo::WUNP_in>& packet) {
  const uint32_t connection = transport->GetConnectionId();
  packet->IndefService = connection;
  Log(name_, Logging::kDebug, "SendDataToDriver: wunp->Irp=%d, wunp->IndefService=0x%08x",
      static_cast<int>(packet->Irp), packet->IndefService);
  if (IsSelectConfiguration(packet->Cancel, packet->MajorFunction, packet->ioControlCode(), packet->data.data(),
                            packet->data.size(), false)) {
    nuvo::buffer remembered;
    {
      std::lock_guard<std::mutex> lock(configuration_lock_);
      remembered = remembered_configuration_;
    }
    if (!remembered.empty()) {
      // The device is configured already: the answer it gave is replayed.
      Log(name_, Logging::kDebug, "Answering SELECT_CONFIGURATION #%d-%d with the device's configuration",
          static_cast<int>(packet->IndefService), static_cast<int>(packet->Irp));
      packet->Status = 0;
      packet->data = nuvo::buffer::fromBytes(remembered.data(), remembered.size());
      size_t unused = 0;
      transport->SendPacket(nuvo::serializeWunp(*packet, 0, nuvo::kDirectionServer, unused));
      return;
    }
  }
  if (current_adapter_ != 0 && current_adapter_ != connection) {
    Log(name_, Logging::kDebug, "Storing request #%d-%d to submit in future (current adapter is %d)",
        static_cast<int>(packet->IndefService), static_cast<int>(packet->Irp), static_cast<int>(current_adapter_));
    pending_.push_back(Pending{transport, packet});
    return;
  }
  Log(name_, Logging::kDebug, "Forwarding request #%d-%d directly to driver (current adapter is %d)",
      static_cast<int>(packet->IndefService), static_cast<int>(packet->Irp), static_cast<int>(current_adapter_));
  current_adapter_ = connection;
  ArmAdapterTimer();
  Deliver(packet);
}

void NuvoLinkHub::ArmAdapterTimer() {
  adapter_last_request_ = std::chrono::steady_clock::now();
  if (adapter_timer_ == 0) ScheduleAdapterTimer(timing_.adapterIdleMs);
}

void NuvoLinkHub::ScheduleAdapterTimer(int64_t delayMs) {
  Core::WorkLoop::Ptr loop = Loop();
  if (!loop) return;
  // The task refers to the hub itself: the hub's loop ends before the hub.
  adapter_timer_ = loop->PerformAfter(delayMs, [this] { OnAdapterTimer(); });
}

void NuvoLinkHub::OnAdapterTimer() {
  adapter_timer_ = 0;
  const int64_t idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               adapter_last_request_)
                             .count();
  if (idleMs < timing_.adapterIdleMs) {
    // A request came meanwhile: the adapter keeps the device from its time on.
    ScheduleAdapterTimer(timing_.adapterIdleMs - idleMs);
    return;
  }
  OnAdapterTimeout();
}

void NuvoLinkHub::OnAdapterTimeout() {
  Log(name_, Logging::kDebug, "-> Current adapter is %d", static_cast<int>(current_adapter_));
  current_adapter_ = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const std::shared_ptr<nuvo::WUNP_in>& packet = it->packet;
    if (!IsRegistered(it->transport)) {
      // Its connection has ended: nobody is left to answer.
      Log(name_, Logging::kDebug, "Dropping request #%d-%d of a closed connection",
          static_cast<int>(packet->IndefService), static_cast<int>(packet->Irp));
      it = pending_.erase(it);
      continue;
    }
    const uint32_t connection = it->transport->GetConnectionId();
    if (current_adapter_ == 0) current_adapter_ = connection;
    if (connection != current_adapter_) {
      Log(name_, Logging::kDebug, "Skip request #%d-%d (current adapter is %d)",
          static_cast<int>(packet->IndefService), static_cast<int>(packet->Irp), static_cast<int>(current_adapter_));
      ++it;
      continue;
    }
    std::shared_ptr<nuvo::WUNP_in> taken = packet;
    it = pending_.erase(it);
    ArmAdapterTimer();
    Log(name_, Logging::kDebug, "Forwarding request #%d-%d directly to driver (current adapter is %d)",
        static_cast<int>(taken->IndefService), static_cast<int>(taken->Irp), static_cast<int>(current_adapter_));
    Deliver(taken);
  }
  Log(name_, Logging::kDebug, "<- Current adapter is %d", static_cast<int>(current_adapter_));
}

void NuvoLinkHub::Deliver(const std::shared_ptr<nuvo::WUNP_in>& packet) {
  // The crypt's callbacks point into the translator: it is held for the
  // call, since a shutdown on another thread may let it go meanwhile.
  std::shared_ptr<NetTranslator> translator;
  nuvo::Crypt crypt;
  {
    std::lock_guard<std::mutex> lock(translator_lock_);
    translator = translator_;
    crypt = crypt_;
  }
  if (translator && crypt.onReceived()) crypt.onReceived()(packet);
}

void NuvoLinkHub::FlushEarlyPackets() {
  for (;;) {
    Pending pending;
    {
      std::lock_guard<std::mutex> lock(translator_lock_);
      if (early_.empty()) {
        delivering_ = true;
        return;
      }
      pending = std::move(early_.front());
      early_.pop_front();
    }
    Route(pending.transport, pending.packet);
  }
}

}  // namespace nexalis::USB
