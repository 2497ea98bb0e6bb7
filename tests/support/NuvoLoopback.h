// Test support: one redirected USB device in one process. Two hubs stand in
// for the USB device layer's per-device hubs of the using and the sharing
// computer, each with its own work loop ("wl:hub_id:N", one thread), joined
// by an in-process link that carries every request packet exactly as a
// parcel body would travel: serialized by the translator, optionally
// compressed and expanded as the USB transport does, refused above the
// parcel-body limit, read back by the receive rules and handed to the
// other translator on its hub's loop. A host-controller double on the using
// side issues transfer messages as the driver bridge does and waits for
// their completions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/core/WorkLoop.h"
#include "usb/nuvo/Compression.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/HubRegistry.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Net.h"
#include "usb/nuvo/NetTranslator.h"
#include "usb/nuvo/PnPInfo.h"
#include "usb/nuvo/TransferMessage.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/proxy/Device.h"

namespace nuvo::testing {

class LoopbackHub : public Net {
 public:
  enum class Role { kClient, kServer };

  struct Options {
    uint32_t deviceId = 0x2A;
    // The USB transport's body compression: 0 none, 1 zlib, 2 LZ4.
    int compression = 0;
    // How long a claim waits for a detached device to come back (the
    // "wait_device_timeout" of the device layer, shortened for tests).
    std::chrono::milliseconds claimWait{0};
  };

  // Parcel types of the USB transport that the link knows.
  static constexpr uint32_t kParcelTypeDeviceName = 4;
  static constexpr uint32_t kTransportIndex = 1;  // the one transport, as IndefService

  LoopbackHub(Role role, Options options)
      : role_(role),
        options_(options),
        loop_(nexalis::Core::WorkLoop::Create(("wl:hub_id:" + std::to_string(options.deviceId) +
                                               (role == Role::kClient ? "c" : "s"))
                                                  .c_str())) {
    loop_->Launch(1);
  }
  ~LoopbackHub() override {
    loop_->Terminate(false);
    if (role_ == Role::kClient) nuvo::unregisterHub(options_.deviceId);
  }

  void connect(LoopbackHub* peer) { peer_ = peer; }
  const nexalis::Core::WorkLoop::Ptr& loop() const { return loop_; }

  // Server side: the shared physical device (none while detached).
  void setDevice(std::shared_ptr<nexalis::USB::Device> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = std::move(device);
    changed_.notify_all();
  }

  // Creates the bundle, starts the translator and, on the using side, runs
  // the start exchange, as the hub's Startup does. The result of startup.
  int startup(std::shared_ptr<NetTranslator> translator, NetTranslator::SpeedCallback speed = nullptr) {
    int result = 0;
    loop_->PerformSync([&] {
      setTranslator(std::move(translator));
      crypt_ = translator_->createCrypt(speed);
      result = translator_->startup();
      if (result == 0 && role_ == Role::kClient) {
        nuvo::registerHub(options_.deviceId, registration_);
        if (crypt_.onConnected()) crypt_.onConnected()();
      }
    });
    return result;
  }

  // The last transport went away: the translator shuts down and is dropped.
  void shutdown() {
    loop_->PerformSync([&] {
      if (!translator_) return;
      translator_->shutdown();
      setTranslator(nullptr);
      crypt_ = Crypt();
    });
    if (role_ == Role::kClient) nuvo::unregisterHub(options_.deviceId);
  }

  // Server side: the physical device went away / came back (a RESET parcel
  // then makes the using side start again).
  void deviceDetached() {
    setDevice(nullptr);
    loop_->PerformSync([&] {
      resetDue_ = true;
      if (translator_) translator_->onDeviceDetached();
    });
  }
  void deviceAttached(std::shared_ptr<nexalis::USB::Device> device) {
    setDevice(std::move(device));
    loop_->PerformSync([&] {
      if (resetDue_) sendReset();
      resetDue_ = false;
    });
  }

  // Counters of the link, by direction of this hub's sends.
  uint64_t parcelsSent() const { return parcels_.load(); }
  uint64_t bodyBytesSent() const { return bodyBytes_.load(); }
  uint64_t refusedParcels() const { return refused_.load(); }
  std::vector<usb_device_speed> speeds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return speeds_;
  }

  // Net.
  const std::shared_ptr<velmaric::Device>& getName() override { return name_; }
  uint32_t getDeviceId() override { return options_.deviceId; }
  std::string getPeerName() override { return {}; }
  int getWunpCompression() override { return 0; }
  void onDeviceName(const velmaric::Device&) override {}
  void onPeerName(const std::string&) override {}

  int send(const buffer& parcel, size_t*) override {
    if (parcel.size() < kParcelPrefixBytes || peer_ == nullptr) return 22;
    const uint32_t type = le::load32(parcel.data() + 16);
    const uint32_t length = le::load32(parcel.data() + 20);
    if ((type & 0x0F & 0x0C) != 0) return 0;  // the device-name string never leaves the computer
    if (length > parcel.size() - kParcelPrefixBytes || length > kMaxParcelBodyBytes) {
      ++refused_;  // the transport refuses such a body
      return 32;
    }
    buffer body = buffer::fromBytes(parcel.data() + kParcelPrefixBytes, length);
    if (options_.compression != 0 && length >= kCompressMinBodyBytes) {
      // As the USB transport does: compressed when it shrinks, expanded by the peer.
      buffer compressed = nuvo::compress(options_.compression, &type, body.data(), body.size());
      if (!compressed.empty()) {
        const uint32_t packed = le::load32(compressed.data() + 20);
        uint64_t resizes = 0;
        body = nuvo::uncompress(options_.compression, buffer::fromBytes(compressed.data() + kParcelPrefixBytes, packed),
                                length, &resizes);
        if (body.size() != length) return 32;
      }
    }
    ++parcels_;
    bodyBytes_ += length;
    LoopbackHub* peer = peer_;
    peer->loop_->Perform([peer, body] { peer->receive(body); });
    return 0;
  }

  int sendReset() override {
    LoopbackHub* peer = peer_;
    if (peer != nullptr) peer->loop_->Perform([peer] { peer->onReset(); });
    return 0;
  }

  std::shared_ptr<PnPInfo> createPnPInfo() override {
    std::shared_ptr<nexalis::USB::Device> device = getDevice();
    if (!device) return nullptr;
    auto info = std::make_shared<PnPInfo>();
    // From the device's record, as the device layer's hub fills it: the
    // device is not opened for it (closing a device hands it back to the
    // system, which enumerates it anew).
    info->setBcdUSB(device->speed == nexalis::USB::Device::kSpeedSuper ? 0x0300 : 0x0200);
    info->setIdVendor(device->vendorId);
    info->setIdProduct(device->productId);
    info->setBcdDevice(device->release);
    info->setBNumConfigurations(device->configurations);
    info->deviceClass = device->deviceClass;
    info->deviceSubClass = device->deviceSubClass;
    info->deviceProtocol = device->deviceProtocol;
    info->composite = device->composite;
    static constexpr int kSpeeds[] = {USB_SPEED_LOW, USB_SPEED_FULL, USB_SPEED_HIGH, USB_SPEED_SUPER};
    info->speed = device->speed >= 0 && device->speed <= 3 ? kSpeeds[device->speed] : USB_SPEED_UNKNOWN;
    info->product = device->productName;
    info->manufacturer = device->vendorName;
    info->serial = device->serial;
    info->RootHubPortNumber = device->hubPort;
    info->root_hub_vid = device->rootHubVendorId;
    info->root_hub_pid = device->rootHubProductId;
    info->root_hub_rev = device->rootHubRelease;
    info->root_hub_bcdUSB = device->rootHubBcdUSB;
    info->root_hub_product = device->rootHubProductName;
    return info;
  }

  std::shared_ptr<nexalis::USB::Device> getDevice() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
  }

  int claimUSBDevice() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (device_) return 0;
    if (options_.claimWait.count() == 0) return 19;
    claimWaiting_ = true;
    const bool back = changed_.wait_for(lock, options_.claimWait, [&] { return device_ != nullptr; });
    claimWaiting_ = false;
    return back ? 0 : 60;
  }
  // Whether a claim is waiting for the device to come back.
  bool claimWaiting() const { return claimWaiting_.load(); }
  int releaseUSBDevice() override { return 0; }
  bool isConnected() override { return peer_ != nullptr; }

  int enqueue(const buffer& message, const NetTranslator::Completion& completion) override {
    const auto translator = bridgeTranslator();
    return translator ? translator->enqueue(message, completion) : 19;
  }
  int enqueue_ioctl(uintptr_t context, uint32_t deviceId, int function, buffer input,
                    NetTranslator::Completion completion) override {
    const auto translator = bridgeTranslator();
    return translator ? translator->enqueue_ioctl(context, deviceId, function, std::move(input), std::move(completion))
                      : 19;
  }
  int dequeue(const buffer& message) override {
    const auto translator = bridgeTranslator();
    return translator ? translator->dequeue(message) : 19;
  }
  int resetEndpoint(uint32_t pipe) override {
    const auto translator = bridgeTranslator();
    return translator ? translator->resetEndpoint(pipe) : 19;
  }

  NetTranslator::SpeedCallback speedRecorder() {
    return [this](usb_device_speed speed) {
      std::lock_guard<std::mutex> lock(mutex_);
      speeds_.push_back(speed);
      changed_.notify_all();
    };
  }
  // Waits until `count` speeds were reported.
  bool waitForSpeeds(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return speeds_.size() >= count; });
  }

 private:
  void setTranslator(std::shared_ptr<NetTranslator> translator) {
    std::lock_guard<std::mutex> lock(translatorMutex_);
    translator_ = std::move(translator);
  }
  std::shared_ptr<NetTranslator> bridgeTranslator() {
    std::lock_guard<std::mutex> lock(translatorMutex_);
    return translator_;
  }
  void receive(const buffer& body) {
    WUNP_in::Ptr packet = receiveWunp(body);
    if (!packet || !crypt_.onReceived()) return;
    if (role_ == Role::kServer) packet->IndefService = kTransportIndex;
    crypt_.onReceived()(packet);
  }
  void onReset() {
    if (role_ == Role::kClient && crypt_.onConnected()) crypt_.onConnected()();
  }

  const Role role_;
  const Options options_;
  nexalis::Core::WorkLoop::Ptr loop_;
  LoopbackHub* peer_ = nullptr;
  // What the hub registry holds: the test owns the hub and keeps it past
  // the bridge's last call, so the registration does not own it.
  const std::shared_ptr<Net> registration_{this, [](Net*) {}};
  std::mutex translatorMutex_;                 // the bridge's calls read the translator from their thread
  std::shared_ptr<NetTranslator> translator_;  // set and cleared on the loop
  Crypt crypt_;
  std::shared_ptr<velmaric::Device> name_;
  bool resetDue_ = false;
  std::atomic<uint64_t> parcels_{0};
  std::atomic<uint64_t> bodyBytes_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<bool> claimWaiting_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<nexalis::USB::Device> device_;
  std::vector<usb_device_speed> speeds_;
};

// The using computer's host stack as the driver bridge presents it: issues
// transfer messages to the client hub and collects their completions.
// A completion message with its view (the view reads the message it keeps).
// `arrived` is false when the transfer was refused or did not complete in time.
struct Completed {
  Completed(buffer m, bool isoch, bool ok) : message(std::move(m)), view(message, isoch), arrived(ok) {}
  const CompletionView* operator->() const { return &view; }
  buffer message;
  CompletionView view;
  bool arrived;
};

class HostController {
 public:
  // A transfer handed over and, later, its completion.
  class Transfer {
   public:
    bool wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
      std::unique_lock<std::mutex> lock(mutex_);
      return done_.wait_for(lock, bound, [&] { return completed_; });
    }
    bool completed() {
      std::lock_guard<std::mutex> lock(mutex_);
      return completed_;
    }
    buffer message() {
      std::lock_guard<std::mutex> lock(mutex_);
      return message_;
    }
    // How often the completion ran (a transfer completes exactly once).
    int completions() {
      std::lock_guard<std::mutex> lock(mutex_);
      return completions_;
    }
    int result = 0;  // of enqueue
    uint64_t context = 0;

   private:
    friend class HostController;
    void complete(buffer message) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++completions_;
      completed_ = true;
      message_ = std::move(message);
      done_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable done_;
    bool completed_ = false;
    int completions_ = 0;
    buffer message_;
  };
  using TransferPtr = std::shared_ptr<Transfer>;

  HostController(Net& hub, uint32_t deviceId) : hub_(hub), deviceId_(deviceId) {}

  uint32_t deviceId() const { return deviceId_; }
  uint64_t nextContext() { return ++context_; }

  TransferPtr submit(const buffer& message) {
    auto transfer = std::make_shared<Transfer>();
    transfer->context = le::load64(message.data() + kMsgContext);
    transfer->result = hub_.enqueue(message, [transfer](buffer completion) { transfer->complete(completion); });
    return transfer;
  }
  // A control transfer on endpoint 0, waited for.
  Completed control(const uint8_t setup[8], std::span<const uint8_t> out = {}) {
    return finish(submit(makeControlMessage(nextContext(), deviceId_, 0, setup, out)));
  }
  Completed bulkIn(uint8_t endpoint, uint32_t length, uint32_t type = kTransferBulk) {
    return finish(submit(makeDataMessage(nextContext(), deviceId_, pipeWord(type, endpoint, true), length)));
  }
  Completed bulkOut(uint8_t endpoint, std::span<const uint8_t> data, uint32_t type = kTransferBulk) {
    return finish(submit(makeDataMessage(nextContext(), deviceId_, pipeWord(type, endpoint, false),
                                         static_cast<uint32_t>(data.size()), data)));
  }
  int cancel(const TransferPtr& transfer, uint32_t pipe) {
    return hub_.dequeue(makeCancelMessage(transfer->context, deviceId_, pipe));
  }
  // Waits for the transfer; its completion (a failed wait is a test failure).
  Completed finish(const TransferPtr& transfer, bool isoch = false,
                   std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const bool ok = transfer->result == 0 && transfer->wait(bound);
    return Completed(transfer->message(), isoch, ok);
  }

 private:
  Net& hub_;
  uint32_t deviceId_;
  std::atomic<uint64_t> context_{0x10000};
};

}  // namespace nuvo::testing
