// A UPnP Internet Gateway Device double: an SSDP responder on the multicast
// group 239.255.255.250:1900 and an HTTP server with the device description
// and the WANIPConnection control point (SOAP), enough for a UPnP client to
// discover it, read its external address and add, list and delete TCP port
// mappings. It runs on a per-process loopback address (answering only the
// searches of one client address, so parallel tests never answer each
// other) or inside a test namespace.
//
// SOAP actions: GetStatusInfo, GetExternalIPAddress, GetConnectionTypeInfo,
// AddPortMapping, DeletePortMapping, GetGenericPortMappingEntry,
// GetSpecificPortMappingEntry, and GetCommonLinkProperties on the common
// interface service. Faults carry UPnP error codes (718 conflict, 725 only
// permanent leases, 713 no such entry, 714 no such mapping, 401 unknown).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nexalis::Testbed {

class UpnpGateway {
 public:
  static constexpr unsigned short kSsdpPort = 1900;
  static constexpr const char* kSsdpGroup = "239.255.255.250";

  struct Options {
    std::string address;         // where the HTTP server listens (the router's address)
    unsigned short http_port = 0;  // 0: chosen by the system
    // Interface address on which to join the SSDP group ("127.0.0.1" on
    // loopback); empty: no SSDP responder.
    std::string ssdp_interface;
    // Only searches from this address are answered; empty: all.
    std::string client;
    std::string external_ip = "198.51.100.7";
  };

  struct Entry {
    std::string protocol;
    uint16_t external_port = 0;
    std::string client;
    uint16_t internal_port = 0;
    std::string description;
    std::string lease;
  };

  // One SOAP request as received.
  struct Call {
    std::string action;
    std::map<std::string, std::string> arguments;
  };

  // Listens (HTTP) and joins the SSDP group; null when it cannot (the
  // reason in `error`).
  static std::unique_ptr<UpnpGateway> Start(const Options& options, std::string* error = nullptr);
  ~UpnpGateway();
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  std::string DescriptionUrl() const;
  unsigned short HttpPort() const { return http_port_; }

  // Scripting.
  void SetExternalIP(const std::string& address);
  // The next AddPortMapping requests fail with these codes, in order.
  void QueueMappingErrors(const std::vector<int>& codes);
  // Leases other than 0 are refused with 725.
  void SetPermanentLeasesOnly(bool only);
  // Stops answering HTTP (connections are refused) until resumed; SSDP too.
  void SetAnswering(bool answering);
  // Requests for this action wait, unanswered, until Release (a gateway that
  // takes its time); WaitHeld tells when one is waiting.
  void Hold(const std::string& action);
  void Release();
  bool WaitHeld(int timeoutMs);

  // Observation.
  std::vector<Call> Calls();
  size_t CountCalls(const std::string& action);
  bool WaitCalls(const std::string& action, size_t count, int timeoutMs);
  std::vector<Entry> Mappings();
  size_t Searches() const { return searches_; }

  // The SOAP answer (status line code and body) to one action; exposed for
  // unit tests of the double itself.
  std::pair<int, std::string> Handle(const Call& call);

 private:
  explicit UpnpGateway(const Options& options);
  bool OpenHttp();
  void CloseHttp();
  void RunHttp();
  void RunSsdp();
  void Serve(int connection);

  Options options_;
  int ssdp_ = -1;
  int wake_ = -1;
  std::atomic<int> http_{-1};
  unsigned short http_port_ = 0;
  std::thread ssdp_thread_;
  std::thread http_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string external_ip_;
  std::deque<int> errors_;
  bool permanent_only_ = false;
  bool answering_ = true;
  std::string held_action_;
  bool holding_ = false;  // a request is waiting
  std::vector<Call> calls_;
  std::vector<Entry> entries_;
  std::atomic<size_t> searches_{0};
};

}  // namespace nexalis::Testbed
