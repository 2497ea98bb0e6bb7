// Test support for the kernel extensions: a clean kernel with both
// extensions registered and loaded, short waits, and calls that act as the
// daemon does through the user client (open a client as a task, call an
// external method, read the queues). Every test ends with the kernel reset,
// the default kernel image and the default timings.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kext/nuproxy/NuproxyModule.h"
#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvhciModule.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/KernelImage.h"
#include "platform/kernel/KernelTime.h"

namespace nuvolink::testing {

using namespace nxkernel;

inline constexpr int kDaemonPid = 4242;
inline constexpr uint32_t kUserUid = 501;

// The waits of the extensions, shortened: no partner waits, no pauses.
inline Timings FastTimings() {
  Timings timings;
  timings.matchWaitNs = 0;
  timings.detachSleepMs = 0;
  timings.busyWaitMs = 1;
  timings.lookupWaitNs = 0;
  timings.quietWaitNs = 0;
  return timings;
}

// One call of an external method, as the user-space facade makes it.
struct MethodCall {
  std::vector<uint64_t> scalarsIn;
  const void* structIn = nullptr;
  uint32_t structInSize = 0;
  uint32_t scalarsOutCount = 0;
  void* structOut = nullptr;
  uint32_t structOutSize = 0;
  std::vector<uint64_t> scalarsOut;  // filled by Call
};

class KextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Kernel::Control::Reset();
    RegisterNuvhciModule();
    RegisterNuproxyModule();
    if (loadOnSetUp_) LoadBoth();
  }

  void TearDown() override {
    for (NuvolinkUserClient* client : clients_) {
      if (!client->isInactive()) client->clientClose();
      client->release();
    }
    clients_.clear();
    Kernel::Control::Reset();
    KernelClock::Control::UseVirtualTime(false);
    KernelClock::Control::ClearSleepLog();
    KernelImage::Control::Reset();
  }

  void LoadBoth() {
    ASSERT_EQ(Kexts::Load(kNuvhciIdentifier), kIOReturnSuccess);
    ASSERT_EQ(Kexts::Load(kNuproxyIdentifier), kIOReturnSuccess);
    ASSERT_TRUE(Proxy());
    ASSERT_TRUE(Root());
    Proxy()->SetLogLevel(NUVHCI_LOG_DEBUG);
  }

  static OSPtr<NuvolinkProxy> Proxy() { return NuvolinkProxy::GetShared(); }
  static OSPtr<NuvolinkRoot> Root() { return NuvolinkRoot::GetShared(); }

  // Opens a client of the type as the task (pid, uid); the result of the
  // open in *result; the client (owned by the fixture) or null.
  NuvolinkUserClient* Open(uint32_t type, int pid = kDaemonPid, uint32_t uid = 0, IOReturn* result = nullptr) {
    OSPtr<NuvolinkProxy> proxy = Proxy();
    IOReturn answer = kIOReturnNoDevice;
    IOUserClient* made = nullptr;
    if (proxy) {
      task_t task = UserTask(pid, uid);
      TaskScope scope(task);
      answer = proxy->newUserClient(task, task, type, nullptr, &made);
    }
    if (result != nullptr) *result = answer;
    if (answer != kIOReturnSuccess || made == nullptr) return nullptr;
    auto* client = OSDynamicCast<NuvolinkUserClient>(made);
    clients_.push_back(client);
    return client;
  }

  // Closes a client the fixture opened (as IOServiceClose does).
  void Close(NuvolinkUserClient* client) {
    TaskScope scope(UserTask(client->GetPID(), 0));
    client->clientClose();
  }

  static IOReturn Call(NuvolinkUserClient* client, uint32_t selector, MethodCall& call) {
    IOExternalMethodArguments arguments;
    arguments.selector = selector;
    arguments.scalarInput = call.scalarsIn.data();
    arguments.scalarInputCount = static_cast<uint32_t>(call.scalarsIn.size());
    arguments.structureInput = call.structIn;
    arguments.structureInputSize = call.structInSize;
    call.scalarsOut.assign(call.scalarsOutCount, 0);
    arguments.scalarOutput = call.scalarsOut.data();
    arguments.scalarOutputCount = call.scalarsOutCount;
    arguments.structureOutput = call.structOut;
    arguments.structureOutputSize = call.structOutSize;
    TaskScope scope(UserTask(client->GetPID(), 0));
    const IOReturn result = client->externalMethod(selector, &arguments);
    call.structOutSize = arguments.structureOutputSize;
    call.scalarsOut.resize(arguments.scalarOutputCount);
    return result;
  }

  template <class T>
  static IOReturn CallStruct(NuvolinkUserClient* client, uint32_t selector, const T& in, void* out = nullptr,
                             uint32_t outSize = 0) {
    MethodCall call;
    call.structIn = &in;
    call.structInSize = sizeof(T);
    call.structOut = out;
    call.structOutSize = outSize;
    return Call(client, selector, call);
  }

  static IOReturn Share(NuvolinkUserClient* client, uint32_t location) {
    return CallStruct(client, NUVHCI_SEL_SHARE, nuvhci_share_request{location});
  }
  static IOReturn Unshare(NuvolinkUserClient* client, uint32_t location) {
    return CallStruct(client, NUVHCI_SEL_UNSHARE, nuvhci_unshare_request{location});
  }

  // The launch request that the daemon reads from the kernel file.
  static nuvhci_launch_request FileAddresses() {
    return {KernelImage::FileValue(KernelImage::kThreadStart), KernelImage::FileValue(KernelImage::kApplyFuncPhys),
            KernelImage::FileValue(KernelImage::kPrintf)};
  }
  static IOReturn Launch(NuvolinkUserClient* client, const nuvhci_launch_request& request = FileAddresses()) {
    return CallStruct(client, NUVHCI_SEL_LAUNCH_VHC, request);
  }

  // Every entry of a queue, oldest first (the queue is emptied).
  static std::vector<std::vector<uint8_t>> Drain(NuvolinkUserClient* client, uint32_t type) {
    std::vector<std::vector<uint8_t>> entries;
    OSPtr<IOSharedDataQueue> queue = client->GetQueue(type);
    if (!queue) return entries;
    while (IODataQueueEntry* entry = queue->peek()) {
      std::vector<uint8_t> bytes(entry->size);
      uint32_t size = entry->size;
      if (!queue->dequeue(bytes.data(), &size)) break;
      bytes.resize(size);
      entries.push_back(std::move(bytes));
    }
    return entries;
  }

  static std::vector<nuvhci_log_record> DrainLogs(NuvolinkUserClient* logger) {
    std::vector<nuvhci_log_record> records;
    for (const std::vector<uint8_t>& entry : Drain(logger, NUVHCI_QUEUE_LOGS)) {
      nuvhci_log_record record{};
      EXPECT_EQ(entry.size(), sizeof(record));
      std::memcpy(&record, entry.data(), std::min(entry.size(), sizeof(record)));
      records.push_back(record);
    }
    return records;
  }

  // Whether a record with this message (and, when given, level and class)
  // is among the records.
  static bool Logged(const std::vector<nuvhci_log_record>& records, const std::string& message, int level = 0,
                     const char* className = nullptr) {
    for (const nuvhci_log_record& record : records) {
      if (message != record.message) continue;
      if (level != 0 && record.level != static_cast<uint32_t>(level)) continue;
      if (className != nullptr && std::string(className) != record.className) continue;
      return true;
    }
    return false;
  }

  static std::vector<nuvhci_request> DrainRequests(NuvolinkUserClient* client) {
    std::vector<nuvhci_request> requests;
    for (const std::vector<uint8_t>& entry : Drain(client, NUVHCI_QUEUE_REQUESTS)) {
      nuvhci_request request{};
      std::memcpy(&request, entry.data(), std::min(entry.size(), sizeof(request)));
      requests.push_back(request);
    }
    return requests;
  }

  bool loadOnSetUp_ = true;
  ScopedTimings timings_{FastTimings()};
  std::vector<NuvolinkUserClient*> clients_;
};

}  // namespace nuvolink::testing
