/*
 * Plays a UPnP internet gateway: it answers SSDP searches with the URL of a device description,
 * serves that description over HTTP and carries out SOAP calls on an in-memory port-mapping table.
 * One thread runs RunSsdp, another RunHttp, which takes one connection at a time through Serve and
 * Handle. Scripted behaviour, recorded calls and the table share one mutex, and a condition
 * variable wakes tests that wait for calls and the HTTP thread held inside a call. A single
 * eventfd, written once by the destructor and not drained, stops both threads.
 */
#include "testbed/gateway/UpnpGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "testbed/gateway/DatagramLoop.h"

namespace nexalis::Testbed {

namespace {

constexpr const char* kDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr const char* kIPConnection = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kCommonInterface = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
// The description advertises this path and Serve compares requests with it, so both must use the
// constant.
constexpr const char* kControlPath = "/ctl/IPConn";
constexpr const char* kCommonPath = "/ctl/CmnIfCfg";
constexpr const char* kDescriptionPath = "/rootDesc.xml";
constexpr const char* kUuid = "uuid:7e57b0d1-0000-4000-8000-00000000ca7e";
constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr size_t kMaxSearchBytes = 2048;  // read of one SSDP datagram
constexpr int kClientTimeoutMs = 2000;

std::string Lower(std::string text) {
  // unsigned char, because tolower is undefined for the negative values a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The value of a header line (case-insensitive name), trimmed.
std::string Header(const std::string& head, const std::string& name) {
  // Lowercasing keeps the length, so positions found in the copy are valid in head, where the
  // value's own case is kept.
  const std::string lower = Lower(head);
  // The leading line break ties the name to the start of a line, so "ST" does not match inside
  // "HOST:".
  const std::string key = "\r\n" + Lower(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  const size_t end = head.find("\r\n", at);
  std::string value = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t") + 1);
  return value;
}

// Text between <name> and </name>, with or without a namespace prefix.
bool Element(const std::string& xml, const std::string& name, std::string& value) {
  size_t open = xml.find("<" + name + ">");
  // The 2 stands for the angle brackets: with the NewProtocol tag at 0, the value starts at 0 + 11
  // + 2 = 13.
  size_t start = open == std::string::npos ? open : open + name.size() + 2;
  if (open == std::string::npos) {
    open = xml.find(":" + name + ">");
    if (open == std::string::npos) return false;
    start = open + name.size() + 2;
  }
  const size_t close = xml.find("</", start);
  if (close == std::string::npos) return false;
  value = xml.substr(start, close - start);
  return true;
}

// The response element is the action name plus "Response"; empty arguments give an empty element,
// the success answer of AddPortMapping and DeletePortMapping.
std::string Envelope(const std::string& action, const std::string& service, const std::string& arguments) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
         "<u:" + action + "Response xmlns:u=\"" + service + "\">" + arguments + "</u:" + action +
         "Response></s:Body></s:Envelope>\r\n";
}

std::string Fault(int code, const std::string& description) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + std::to_string(code) +
         "</errorCode><errorDescription>" + description + "</errorDescription></UPnPError>"
         "</detail></s:Fault></s:Body></s:Envelope>\r\n";
}

std::string Argument(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// Nests the services the way an IGD does: the common interface service sits under the WAN device,
// the connection service under the connection device inside it. The embedded devices get distinct
// UDNs by adding 1 and 2 to the root's.
std::string Description() {
  std::string service = std::string("<service><serviceType>") + kIPConnection +
                        "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
                        "<controlURL>" + kControlPath + "</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
                        "<SCPDURL>/WANIPCn.xml</SCPDURL></service>";
  std::string common = std::string("<service><serviceType>") + kCommonInterface +
                       "</serviceType><serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
                       "<controlURL>" + kCommonPath + "</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>"
                       "<SCPDURL>/WANCfg.xml</SCPDURL></service>";
  return std::string("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                     "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                     "<deviceType>") + kDeviceType + "</deviceType><friendlyName>Testbed gateway</friendlyName>"
         "<manufacturer>testbed</manufacturer><modelName>gateway</modelName><UDN>" + kUuid + "</UDN>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<friendlyName>WAN</friendlyName><UDN>" + kUuid + "1</UDN><serviceList>" + common +
         "</serviceList><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<friendlyName>WAN connection</friendlyName><UDN>" + kUuid + "2</UDN><serviceList>" + service +
         "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take part of the data, so the loop goes on from what was written; MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that would end the process.
    const ssize_t wrote = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// miniupnpc reads the status code and Content-Length with atoi straight from
// its receive buffer, which holds no terminating zero. That is harmless (the
// digits end at a blank or CR), but the test build's strict string checks
// report it; a last header line holding a zero byte ends every such read
// inside the buffer.
std::string Response(int status, const std::string& contentType, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\nServer: Testbed/1.0 UPnP/1.1 gateway/1.0\r\nX-End: ";
  head.push_back('\0');
  return head + "\r\n\r\n" + body;
}

}  // namespace

// Opens the HTTP listener first, because search answers carry its port, and starts the threads
// only once the descriptors are ready. On failure the unique_ptr's destructor closes what was
// opened.
std::unique_ptr<UpnpGateway> UpnpGateway::Start(const Options& options, std::string* error) {
  std::unique_ptr<UpnpGateway> gateway(new UpnpGateway(options));
  gateway->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (gateway->wake_ < 0 || !gateway->OpenHttp()) {
    if (error != nullptr) {
      *error = "cannot listen on " + options.address + ":" + std::to_string(options.http_port) + ": " + strerror(errno);
    }
    return nullptr;
  }
  // An empty interface leaves SSDP out; the gateway is then reached by its description URL alone.
  if (!options.ssdp_interface.empty()) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    gateway->ssdp_ = fd;
    const int on = 1;
    // Lets this socket share the SSDP port with others on the host that set the same option, each
    // receiving the group's datagrams.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kSsdpPort);
    // Bound to any address, not the interface's: datagrams sent to the group carry the group
    // address as destination and would not match.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership{};
    inet_pton(AF_INET, kSsdpGroup, &membership.imr_multiaddr);
    inet_pton(AF_INET, options.ssdp_interface.c_str(), &membership.imr_interface);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
      if (error != nullptr) {
        *error = std::string("cannot join the SSDP group on ") + options.ssdp_interface + ": " + strerror(errno);
      }
      return nullptr;
    }
    gateway->ssdp_thread_ = std::thread([raw = gateway.get()] { raw->RunSsdp(); });
  }
  gateway->http_thread_ = std::thread([raw = gateway.get()] { raw->RunHttp(); });
  return gateway;
}

UpnpGateway::UpnpGateway(const Options& options) : options_(options), external_ip_(options.external_ip) {}

UpnpGateway::~UpnpGateway() {
  // Must come first: an HTTP thread held in Handle does not look at wake_, and joining it would
  // wait forever.
  Release();
  if (wake_ >= 0) eventfd_write(wake_, 1);
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  if (http_thread_.joinable()) http_thread_.join();
  CloseHttp();
  if (ssdp_ >= 0) close(ssdp_);
  if (wake_ >= 0) close(wake_);
}

bool UpnpGateway::OpenHttp() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Port 0 lets the system choose on the first opening; later openings ask for the port found
  // then, so DescriptionUrl stays valid after SetAnswering turns the gateway off and on.
  local.sin_port = htons(http_port_ ? http_port_ : options_.http_port);
  const bool parsed = inet_pton(AF_INET, options_.address.c_str(), &local.sin_addr) == 1;
  if (!parsed || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(fd, 16) != 0) {
    // Saved before close, which may change errno; inet_pton sets none for malformed text, so
    // EINVAL stands in.
    const int reason = parsed ? errno : EINVAL;  // for the caller's message
    close(fd);
    errno = reason;
    return false;
  }
  socklen_t length = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  http_port_ = ntohs(local.sin_port);
  http_ = fd;
  return true;
}

void UpnpGateway::CloseHttp() {
  // The exchange takes the descriptor out before closing it, so a second call finds -1 and does
  // nothing.
  const int fd = http_.exchange(-1);
  if (fd >= 0) close(fd);
}

std::string UpnpGateway::DescriptionUrl() const {
  return "http://" + options_.address + ":" + std::to_string(http_port_) + kDescriptionPath;
}

void UpnpGateway::SetExternalIP(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  external_ip_ = address;
}

// Each AddPortMapping uses up one code: with {718, 725} added to an empty queue, the next two
// calls fail with these and the third is handled normally.
void UpnpGateway::QueueMappingErrors(const std::vector<int>& codes) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.insert(errors_.end(), codes.begin(), codes.end());
}

void UpnpGateway::SetPermanentLeasesOnly(bool only) {
  std::lock_guard<std::mutex> lock(mutex_);
  permanent_only_ = only;
}

// Only sets the flag: RunSsdp tests it for each search, and RunHttp closes or reopens the listener
// on a later pass.
void UpnpGateway::SetAnswering(bool answering) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answering;
}

void UpnpGateway::Hold(const std::string& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_action_ = action;
}

void UpnpGateway::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_action_.clear();
  changed_.notify_all();
}

bool UpnpGateway::WaitHeld(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return holding_; });
}

std::vector<UpnpGateway::Call> UpnpGateway::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t UpnpGateway::CountCalls(const std::string& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.action == action; }));
}

// Counts the whole record, so calls made before the wait count too; ask for the old count plus one
// to await a new call.
bool UpnpGateway::WaitCalls(const std::string& action, size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const Call& c) { return c.action == action; })) >= count;
  });
}

std::vector<UpnpGateway::Entry> UpnpGateway::Mappings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

// Records the call, waits while its action is held, then picks the answer by action name alone:
// both control paths end here. The lock is kept throughout except during that wait, so a call sees
// one consistent state.
std::pair<int, std::string> UpnpGateway::Handle(const Call& call) {
  std::unique_lock<std::mutex> lock(mutex_);
  calls_.push_back(call);
  changed_.notify_all();
  if (!held_action_.empty() && call.action == held_action_) {
    holding_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, so the test can still script and observe. Values set meanwhile
    // count for this call, as they are read afterwards.
    changed_.wait(lock, [&] { return held_action_ != call.action; });
    holding_ = false;
  }
  auto arg = [&call](const char* name) {
    auto found = call.arguments.find(name);
    // A missing argument reads as empty text, which atoi below turns into port 0.
    return found == call.arguments.end() ? std::string() : found->second;
  };
  const std::string& a = call.action;
  if (a == "GetStatusInfo") {
    return {200, Envelope(a, kIPConnection,
                          Argument("NewConnectionStatus", "Connected") + Argument("NewLastConnectionError", "ERROR_NONE") +
                              Argument("NewUptime", "1000"))};
  }
  if (a == "GetExternalIPAddress") {
    return {200, Envelope(a, kIPConnection, Argument("NewExternalIPAddress", external_ip_))};
  }
  if (a == "GetConnectionTypeInfo") {
    return {200, Envelope(a, kIPConnection,
                          Argument("NewConnectionType", "IP_Routed") + Argument("NewPossibleConnectionTypes", "IP_Routed"))};
  }
  if (a == "GetCommonLinkProperties") {
    return {200, Envelope(a, kCommonInterface,
                          Argument("NewWANAccessType", "Ethernet") + Argument("NewLayer1UpstreamMaxBitRate", "1000000") +
                              Argument("NewLayer1DownstreamMaxBitRate", "1000000") +
                              Argument("NewPhysicalLinkStatus", "Up"))};
  }
  if (a == "AddPortMapping") {
    Entry entry;
    entry.protocol = arg("NewProtocol");
    entry.external_port = static_cast<uint16_t>(std::atoi(arg("NewExternalPort").c_str()));
    entry.client = arg("NewInternalClient");
    entry.internal_port = static_cast<uint16_t>(std::atoi(arg("NewInternalPort").c_str()));
    entry.description = arg("NewPortMappingDescription");
    entry.lease = arg("NewLeaseDuration");
    // Scripted errors come before the other checks and leave the table unchanged.
    if (!errors_.empty()) {
      const int code = errors_.front();
      errors_.pop_front();
      return {500, Fault(code, "Scripted")};
    }
    // With permanent_only_ a lease of 3600 is refused, while 0 or no lease at all passes.
    if (permanent_only_ && !entry.lease.empty() && entry.lease != "0") {
      return {500, Fault(725, "OnlyPermanentLeasesSupported")};
    }
    for (Entry& existing : entries_) {
      // Protocol and external port form the key: UDP 5000 and TCP 5000 are separate entries. The
      // same client and internal port renew an entry in place, keeping its index; a different one
      // gets 718.
      if (existing.protocol == entry.protocol && existing.external_port == entry.external_port) {
        if (existing.client != entry.client || existing.internal_port != entry.internal_port) {
          return {500, Fault(718, "ConflictInMappingEntry")};
        }
        existing = entry;  // a renewal
        return {200, Envelope(a, kIPConnection, "")};
      }
    }
    entries_.push_back(entry);
    return {200, Envelope(a, kIPConnection, "")};
  }
  if (a == "DeletePortMapping") {
    const uint16_t port = static_cast<uint16_t>(std::atoi(arg("NewExternalPort").c_str()));
    const std::string protocol = arg("NewProtocol");
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.external_port == port && e.protocol == protocol; });
    if (found == entries_.end()) return {500, Fault(714, "NoSuchEntryInArray")};
    // Later entries move down one, so their index for GetGenericPortMappingEntry changes.
    entries_.erase(found);
    return {200, Envelope(a, kIPConnection, "")};
  }
  if (a == "GetGenericPortMappingEntry" || a == "GetSpecificPortMappingEntry") {
    const Entry* entry = nullptr;
    if (a == "GetGenericPortMappingEntry") {
      const std::string index = arg("NewPortMappingIndex");
      const size_t i = static_cast<size_t>(std::strtoul(index.c_str(), nullptr, 10));
      // Clients can list the table by counting up until this fault: with two entries, indexes 0
      // and 1 succeed and 2 gives 713. The empty test is needed because strtoul would read a
      // missing index as 0.
      if (index.empty() || i >= entries_.size()) return {500, Fault(713, "SpecifiedArrayIndexInvalid")};
      entry = &entries_[i];
    } else {
      const uint16_t port = static_cast<uint16_t>(std::atoi(arg("NewExternalPort").c_str()));
      for (const Entry& e : entries_) {
        // At most one entry matches, since AddPortMapping keeps protocol and port unique; the
        // pointer stays valid while the mutex is held.
        if (e.external_port == port && e.protocol == arg("NewProtocol")) entry = &e;
      }
      if (entry == nullptr) return {500, Fault(714, "NoSuchEntryInArray")};
    }
    std::string out;
    if (a == "GetGenericPortMappingEntry") {
      out += Argument("NewRemoteHost", "") + Argument("NewExternalPort", std::to_string(entry->external_port)) +
             Argument("NewProtocol", entry->protocol);
    }
    out += Argument("NewInternalPort", std::to_string(entry->internal_port)) +
           Argument("NewInternalClient", entry->client) + Argument("NewEnabled", "1") +
           Argument("NewPortMappingDescription", entry->description) +
           Argument("NewLeaseDuration", entry->lease.empty() ? "0" : entry->lease);
    return {200, Envelope(a, kIPConnection, out)};
  }
  // Also reached when Serve could not find an action name, which leaves it empty.
  return {500, Fault(401, "Invalid Action")};
}

void UpnpGateway::RunSsdp() {
  sockaddr_in client{};
  // An empty or unparsable client address turns the filter off, and searches from any sender are
  // considered.
  const bool filter = !options_.client.empty() && inet_pton(AF_INET, options_.client.c_str(), &client.sin_addr) == 1;
  ServeDatagrams(ssdp_, wake_, kMaxSearchBytes, [&](const uint8_t* data, size_t length, const sockaddr_in& sender,
                                                   socklen_t senderLength) {
    const std::string request(reinterpret_cast<const char*>(data), length);
    if (filter && sender.sin_addr.s_addr != client.sin_addr.s_addr) return;  // another test's search
    if (request.rfind("M-SEARCH ", 0) != 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!answering_) return;
    }
    const std::string st = Header("\r\n" + request, "ST");
    // Device and service types are matched by substring, so a search for any version of them is
    // answered.
    const bool wanted = st == "ssdp:all" || st == "upnp:rootdevice" || st.find("InternetGatewayDevice") != std::string::npos ||
                        st.find("WANIPConnection") != std::string::npos || st.find("WANDevice") != std::string::npos ||
                        st.find("WANConnectionDevice") != std::string::npos;
    if (!wanted) return;
    ++searches_;
    const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\nUSN: " + kUuid +
                               "::" + st + "\r\nEXT:\r\nSERVER: Testbed/1.0 UPnP/1.1 gateway/1.0\r\nLOCATION: " +
                               DescriptionUrl() + "\r\n\r\n";
    sendto(ssdp_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&sender), senderLength);
  });
}

void UpnpGateway::RunHttp() {
  for (;;) {
    // While the listener is closed http_ is -1, which poll skips, and the loop waits on wake_
    // alone.
    pollfd fds[2] = {{http_.load(), POLLIN, 0}, {wake_, POLLIN, 0}};
    // The 50 ms limit is what makes the loop notice SetAnswering, which signals no descriptor.
    if (poll(fds, 2, 50) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    bool answering;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answering = answering_;
    }
    // Not answering: the listener is closed, so connections are refused.
    if (!answering && http_ >= 0) CloseHttp();
    if (answering && http_ < 0 && !OpenHttp()) continue;
    // revents belongs to the descriptor that was polled; after a close or reopening in this pass
    // it says nothing about http_.
    if (http_ < 0 || !(fds[0].revents & POLLIN) || fds[0].fd != http_) continue;
    const int connection = accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Serve(connection);
    close(connection);
  }
}

// Reads one request until the head and Content-Length bytes of body are in, answers it and leaves
// closing to RunHttp. A timeout, an early end or too much data returns without an answer.
void UpnpGateway::Serve(int connection) {
  std::string data;
  size_t headEnd = std::string::npos;
  size_t need = 0;
  char buffer[4096];
  for (;;) {
    if (headEnd != std::string::npos && data.size() >= need) break;
    pollfd p{connection, POLLIN, 0};
    if (poll(&p, 1, kClientTimeoutMs) <= 0) return;
    const ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) return;
    data.append(buffer, static_cast<size_t>(got));
    if (data.size() > kMaxRequestBytes) return;
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::string length = Header(data.substr(0, headEnd + 2), "Content-Length");
        // A blank line found at 200 and a length of 350 need 200 + 4 + 350 = 554 bytes. Without
        // Content-Length strtoul gives 0, so a GET is complete at its blank line.
        need = headEnd + 4 + static_cast<size_t>(std::strtoul(length.c_str(), nullptr, 10));
      }
    }
  }
  const std::string head = data.substr(0, headEnd + 2);
  const std::string body = data.substr(headEnd + 4);
  const size_t space = head.find(' ');
  const std::string method = head.substr(0, space);
  const size_t pathEnd = head.find(' ', space + 1);
  // For "GET /rootDesc.xml HTTP/1.1" the blanks are at 3 and 17, so the path is 17 - 3 - 1 = 13
  // characters from position 4.
  const std::string path = head.substr(space + 1, pathEnd - space - 1);
  if (method == "GET") {
    if (path == kDescriptionPath) {
      SendAll(connection, Response(200, "text/xml; charset=\"utf-8\"", Description()));
    } else {
      SendAll(connection, Response(404, "text/plain", "not found"));
    }
    return;
  }
  if (method != "POST" || (path != kControlPath && path != kCommonPath)) {
    SendAll(connection, Response(404, "text/plain", "not found"));
    return;
  }
  std::string soapAction = Header(head, "SOAPAction");
  soapAction.erase(std::remove(soapAction.begin(), soapAction.end(), '"'), soapAction.end());
  Call call;
  // Keeps what follows the '#', as AddPortMapping in "WANIPConnection:1#AddPortMapping"; without
  // one the name is empty and Handle answers 401.
  call.action = soapAction.substr(soapAction.find('#') == std::string::npos ? soapAction.size()
                                                                            : soapAction.find('#') + 1);
  for (const char* name : {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
                           "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration", "NewPortMappingIndex"}) {
    std::string value;
    // Elements absent from the body are left out of the arguments, so the recorded call shows
    // which of these the client sent.
    if (Element(body, name, value)) call.arguments[name] = value;
  }
  const auto [status, answer] = Handle(call);
  SendAll(connection, Response(status, "text/xml; charset=\"utf-8\"", answer));
}

}  // namespace nexalis::Testbed
