// nexalis::USB::MacBaseProxy: what the local-device proxies of the IOKit
// family share: the registry service they stand on (held for the proxy's
// life) and its path, and the delivery of the plug-ins' asynchronous
// completions: a receive source on the plug-in's async port runs, on the
// device's serial queue, one message at a time through the callout
// dispatcher, which runs the completion of the request it names.
//
// Every asynchronous request carries a completion record (a copy of the
// caller's OnTransferComplete) as its reference value and
// OnRequestComplete as its callback, which runs the copy once and frees the
// record; a request that is refused frees its record at once.
#pragma once

#include <memory>
#include <string>

#include "platform/usbdev/Dispatch.h"
#include "platform/usbdev/Registry.h"
#include "usb/nuvo/proxy/OnTransferComplete.h"

namespace nexalis::USB {

class MacBaseProxy {
 public:
  // The record an asynchronous request carries.
  struct CompletionRecord {
    OnTransferComplete completion;
  };
  static CompletionRecord* NewCompletionRecord(OnTransferComplete completion);
  // Starts a request with `submit(record)` on a new record of `completion`
  // and frees the record when the request is refused.
  template <typename Submit>
  static IOReturn SubmitWithRecord(OnTransferComplete completion, Submit&& submit) {
    CompletionRecord* record = NewCompletionRecord(std::move(completion));
    const IOReturn result = submit(record);
    if (result != nxplatform::usbdev::kIOReturnSuccess) delete record;
    return result;
  }
  // The common completion: (record, result, bytes transferred).
  static void OnRequestComplete(void* record, IOReturn result, void* transferred);

  virtual ~MacBaseProxy();
  MacBaseProxy(const MacBaseProxy&) = delete;
  MacBaseProxy& operator=(const MacBaseProxy&) = delete;

  const nxplatform::usbdev::Entry& GetService() const { return service_; }
  // The service's IOService-plane path; "???" when it could not be read.
  const std::string& GetPath() const { return path_; }

  // Receives one message from the port and runs the completion it names:
  // first the header alone (the message stays queued as too large), then
  // the whole message into a buffer of its size. Logs "mach_msg failed" and
  // returns when a receive fails (no message waiting, say).
  static void OnMachMessage(const nxplatform::usbdev::AsyncPort::Ptr& port);

 protected:
  explicit MacBaseProxy(nxplatform::usbdev::Entry service);

  // Runs the port's completions on the queue from now on; false without a
  // queue or when the source cannot be made.
  bool StartupAsync(nxplatform::usbdev::AsyncPort::Ptr port, nxplatform::usbdev::DispatchQueue::Ptr queue);
  // Stops the source. Completions still on the port run on the queue after
  // it, once each.
  void ShutdownAsync();

  const nxplatform::usbdev::Entry service_;
  std::string path_;
  nxplatform::usbdev::DispatchQueue::Ptr queue_;
  nxplatform::usbdev::DispatchSource::Ptr source_;
  nxplatform::usbdev::AsyncPort::Ptr port_;
};

}  // namespace nexalis::USB
