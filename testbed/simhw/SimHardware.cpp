/*
 * Serves JSON commands on a local socket and turns them into actions on a simulated USB bus and a
 * host stack. An acceptor thread starts one thread per client, which gathers bytes into lines, has
 * each parsed object dispatched and sends the answer before it takes the next line. clientsMutex_
 * guards the client and finished-thread lists, mutex_ the unplugged devices and the device ids;
 * the two are not held together. Commands that use a host device find it by an id given when the
 * stack first listed it. Teardown stops the acceptor, then the clients, then the hardware.
 */
#include "testbed/simhw/SimHardware.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>

#include <json/writer.h>

#include "common/jsontext/TextReader.h"
#include "testbed/simhw/DescriptorText.h"
#include "testbed/simhw/Telemetry.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/HidDongle.h"

namespace nexalis::testbed {
namespace {

using Clock = std::chrono::steady_clock;
using hoststack::HostDevice;
using hoststack::Request;
using hoststack::Result;

constexpr auto kPollStep = std::chrono::milliseconds(10);  // how often a wait looks again
constexpr size_t kChallengeBytes = 32;
constexpr size_t kChunkBytes = 1 << 20;   // one bulk OUT transfer
// Keeps a large transfer from needing as much memory as it moves: at most 8 MiB is made, and chunk
// 8 sends chunk 0 again.
constexpr size_t kDistinctChunks = 8;     // made before the transfer, sent in turn
constexpr size_t kWritesInFlight = 2;
constexpr uint8_t kBulkEndpoint = 1;      // the loopback device's OUT 0x01 and IN 0x81
constexpr int kListenBacklog = 4;

// Requests of the dongle's vendor protocol (bmRequestType).
constexpr uint8_t kVendorIn = 0xC0;   // device to host, vendor, device
constexpr uint8_t kVendorOut = 0x40;  // host to device, vendor, device

// The function-local static is made on first use and owns the one instance that
// StartFromEnvironment fills and StopFromEnvironment empties.
std::unique_ptr<SimHardware>& Running() {
  static std::unique_ptr<SimHardware> running;
  return running;
}

// The empty indentation makes the writer put the whole value on one line, which the
// one-answer-per-line protocol depends on. The caller adds the newline.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value Refuse(const std::string& error) {
  Json::Value answer;
  answer["ok"] = false;
  answer["error"] = error;
  return answer;
}

Json::Value Done() {
  Json::Value answer;
  answer["ok"] = true;
  return answer;
}

std::string HexText(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) text += kDigits[byte >> 4], text += kDigits[byte & 15];
  return text;
}

// Takes two digits per byte, high half first, in either case: "c0" gives 12 << 4 | 0 = 192. Empty
// text succeeds with no bytes. After a false return the contents of bytes are not to be used,
// since a bad digit leaves those decoded before it.
bool FromHex(const std::string& text, std::vector<uint8_t>& bytes) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::random_device source;
  std::vector<uint8_t> bytes(n);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(source());
  return bytes;
}

const char* SpeedText(uint32_t speed) {
  switch (speed) {
    case usbhost::kSpeedLow: return "low";
    case usbhost::kSpeedFull: return "full";
    case usbhost::kSpeedHigh: return "high";
    case usbhost::kSpeedSuper: return "super";
    default: return "none";
  }
}

// An unsigned integer member within [low, high]; false when absent or not such.
bool Member(const Json::Value& command, const char* key, int64_t low, int64_t high, int64_t& value) {
  // The const lookup gives a null value for an absent key, and null is not integral, so absent and
  // wrongly typed members fail alike.
  const Json::Value& member = command[key];
  if (!member.isIntegral()) return false;
  // asInt64 throws on a value above INT64_MAX, so such a value is clamped first. The upper limits
  // used here are far lower, so the clamped value is then refused by the range check.
  const int64_t got = member.isUInt64() && member.asUInt64() > static_cast<uint64_t>(INT64_MAX)
                          ? INT64_MAX
                          : member.asInt64();
  if (got < low || got > high) return false;
  // Written only on success, so a default the caller put in value survives a failure.
  value = got;
  return true;
}

// Without "timeout_ms" the default of 20000 ms holds. A bad value sets error and still returns the
// default, so callers must look at error before they wait.
std::chrono::milliseconds WaitBound(const Json::Value& command, std::string& error) {
  int64_t ms = SimHardware::kDefaultWaitMs;
  if (command.isMember("timeout_ms") && !Member(command, "timeout_ms", 0, SimHardware::kMaxWaitMs, ms)) {
    error = "\"timeout_ms\" must be an integer from 0 to " + std::to_string(SimHardware::kMaxWaitMs);
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

bool SimHardware::StartFromEnvironment() {
  const char* path = std::getenv(kSocketVariable);
  if (path == nullptr || *path == '\0') return true;
  std::string error;
  // A null result means the start failed and nothing is kept, so a later StopFromEnvironment has
  // nothing to end.
  Running() = Start(path, &error);
  if (!Running()) {
    std::fprintf(stderr, "simulated hardware: cannot serve %s: %s\n", path, error.c_str());
    return false;
  }
  return true;
}

// Resetting the pointer runs the destructor, which returns after the acceptor and client threads
// are joined. An empty pointer makes this a no-op.
void SimHardware::StopFromEnvironment() { Running().reset(); }

// Builds the parts in the order bus, publication, stack, socket. On failure the partly built
// object is destroyed on return, so the destructor has to cope with null parts and descriptors
// still at -1.
std::unique_ptr<SimHardware> SimHardware::Start(const std::string& socketPath, std::string* error) {
  std::unique_ptr<SimHardware> hardware(new SimHardware());
  usbsim::Bus::Options options;
  options.name = "simulated bus";
  options.ports = usbsim::Bus::kMaxPorts;
  hardware->bus_ = usbsim::Bus::Create(options);
  hardware->publication_ = nxplatform::usbdev::BusPublication::Publish(hardware->bus_);
  hardware->stack_ = hoststack::HostStack::Create();
  std::string reason;
  // Listen comes last and is skipped when an earlier part is null. The reason is then still empty,
  // which selects the general message below.
  if (!hardware->publication_ || !hardware->stack_ || !hardware->Listen(socketPath, &reason)) {
    if (error != nullptr) *error = reason.empty() ? "the bus or the host stack did not start" : reason;
    return nullptr;
  }
  // Started once all parts exist, so no client can reach a half-built object. The raw pointer
  // stays valid because the destructor joins this thread before the members go.
  hardware->acceptor_ = std::thread([raw = hardware.get()] { raw->Accept(); });
  return hardware;
}

bool SimHardware::Listen(const std::string& socketPath, std::string* error) {
  sockaddr_un address {};
  // The >= keeps one byte of sun_path for the terminating zero. On Linux the array has 108 bytes,
  // so 107 is the longest path.
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
    *error = "the socket path is empty or longer than " + std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return false;
  }
  address.sun_family = AF_UNIX;
  // Copies without the terminator; the zero-initialised address already supplies it.
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The pipe lets the destructor wake an acceptor that is blocked in poll. The close-on-exec flags
  // keep these descriptors out of programs the process executes.
  if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // bind fails when the path exists, so a socket file left by an earlier run has to go first. That
  // there is usually none is why the result is ignored.
  unlink(socketPath.c_str());
  // Only this user may drive the hardware.
  const mode_t old = umask(077);
  const bool bound =
      bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 && listen(listener_, kListenBacklog) == 0;
  // Saved at once, because later library calls may overwrite errno before the message is made.
  const int reason = errno;
  // The mask belongs to the whole process, so it is put back on success and failure alike, before
  // either return.
  umask(old);
  if (!bound) {
    *error = std::strerror(reason);
    return false;
  }
  // Recorded only after bind and listen succeeded, since the destructor unlinks whatever path_
  // names.
  path_ = socketPath;
  return true;
}

// The order matters: no new clients, then no blocked clients, then no running transfers, and only
// then are the threads joined and the parts they use released. Call it from a thread other than
// the acceptor or a client, as it joins both.
SimHardware::~SimHardware() {
  // Set before anything is woken, so that Wait and WaitGone give up at their next look instead of
  // running to their deadline.
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
  // Once the acceptor is gone clients_ can only shrink, so the shutdown loop below misses nobody.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Clients blocked in a read see the end of their stream.
    std::lock_guard<std::mutex> lock(clientsMutex_);
    // shutdown ends the stream but leaves the descriptor open. Serve still owns it and closes it,
    // so its number cannot be reused while the map holds it.
    for (auto& [fd, thread] : clients_) shutdown(fd, SHUT_RDWR);
  }
  // Transfers still running end once the stack lets its devices go.
  if (stack_) stack_->Terminate();
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(clientsMutex_);
    // Each client thread moves its own handle to finished_ on its way out, so an empty map means
    // that all handles are there to be joined.
    clientsChanged_.wait(lock, [this] { return clients_.empty(); });
    threads.swap(finished_);
  }
  for (std::thread& thread : threads) thread.join();
  // Released after the joins, because running commands use these parts, and in the reverse of the
  // order in which Start made them.
  stack_.reset();
  publication_.reset();
  bus_.reset();
  if (listener_ >= 0) close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (!path_.empty()) unlink(path_.c_str());
}

// Sleeps in poll without a time limit until a client connects or the wake byte arrives. The wake
// pipe is looked at first, so stopping wins over a connection that waits at the same moment.
void SimHardware::Accept() {
  while (!stopping_) {
    pollfd waits[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    // A signal is no reason to stop. Both revents are then still the zeros set above, so the round
    // ends at the continue below and poll is called again.
    if (poll(waits, 2, -1) < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) break;
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(clientsMutex_);
      // Ended client threads are collected when poll next returns, so some may stay here until
      // another client connects. The destructor joins those left at the end.
      done.swap(finished_);
    }
    // Joined without the lock. A handle gets into finished_ under the lock that its thread holds
    // until it returns, so these joins do not wait for a client.
    for (std::thread& thread : done) thread.join();
    if (waits[1].revents == 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(clientsMutex_);
    // With kMaxClients at 8, the ninth connection at a time gets one refusal line and is closed
    // without a thread of its own.
    if (clients_.size() >= kMaxClients) {
      const std::string line = Compact(Refuse("too many clients")) + "\n";
      (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    // The lock is still held here, so a client that leaves at once has to wait in Serve until its
    // entry is in the map, and then finds it.
    clients_[fd] = std::thread([this, fd] { Serve(fd); });
  }
}

// A command may arrive split over several reads, and one read may hold several commands, so line
// outlives the read and the buffer is walked byte by byte.
void SimHardware::Serve(int fd) {
  std::string line;
  char buffer[4096];
  bool keep = true;
  while (keep && !stopping_) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, from the client or from the destructor's shutdown. A last
    // line without its newline is dropped.
    keep = got > 0;
    for (ssize_t i = 0; keep && i < got; ++i) {
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        // Checked as the line grows, so memory stays bounded: 65536 bytes pass, and byte 65537
        // brings the refusal. The connection then ends, as reading on would start in the middle of
        // a line.
        if (line.size() > kMaxLineBytes) {
          const std::string answer = Compact(Refuse("a command longer than " + std::to_string(kMaxLineBytes) + " bytes")) + "\n";
          (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          keep = false;
        }
        continue;
      }
      Json::Value command;
      std::string why;
      // A line that is not a JSON object gets a refusal but does not end the connection.
      const Json::Value answer = JSON::ParseText(line, command, JSON::TextSyntax{false, false, false, false}, &why) &&
                                         command.isObject()
                                     ? Run(command)
                                     : Refuse("not a JSON object");
      line.clear();
      const std::string text = Compact(answer) + "\n";
      for (size_t done = 0; keep && done < text.size();) {
        // send may take only a part, so the loop goes on from done. MSG_NOSIGNAL turns a client
        // that has left into an error return instead of a SIGPIPE for the whole process.
        const ssize_t put = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        keep = put > 0;
        if (keep) done += static_cast<size_t>(put);
      }
    }
  }
  std::lock_guard<std::mutex> lock(clientsMutex_);
  auto found = clients_.find(fd);
  if (found != clients_.end()) {
    // A thread cannot join itself, so it hands its handle to the acceptor or the destructor.
    finished_.push_back(std::move(found->second));
    clients_.erase(found);
  }
  // Closed after the entry is erased and under the same lock. Otherwise accept4 could give the
  // number to a new client while the old entry stood, and assigning over a joinable std::thread
  // ends the process.
  close(fd);
  clientsChanged_.notify_all();
}

// A missing or non-string "op" becomes the empty text and falls through to the refusal. Several
// client threads may be in here at once; no lock is held over a whole command.
Json::Value SimHardware::Run(const Json::Value& command) {
  const std::string op = command.isObject() && command["op"].isString() ? command["op"].asString() : std::string();
  if (op == "plug") return Plug(command);
  if (op == "unplug") return Unplug(command);
  if (op == "devices") return Devices();
  if (op == "wait") return Wait(command);
  if (op == "wait_gone") return WaitGone(command);
  if (op == "control") return Control(command);
  if (op == "dongle") return Dongle(command);
  if (op == "bulk") return Bulk(command);
  return Refuse("unknown op");
}

Json::Value SimHardware::Plug(const Json::Value& command) {
  int64_t port = 0;
  if (!Member(command, "port", 1, usbsim::Bus::kMaxPorts, port)) {
    return Refuse("\"port\" must be an integer from 1 to " + std::to_string(usbsim::Bus::kMaxPorts));
  }
  usbsim::Device::Ptr device;
  if (command.isMember("device")) {
    const std::string kind = command["device"].isString() ? command["device"].asString() : std::string();
    if (kind == "dongle") device = usbsim::HidDongle::Create();
    else if (kind == "loopback") device = usbsim::BulkLoopback::Create();
    else return Refuse("\"device\" must be \"dongle\" or \"loopback\"");
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = unplugged_.find(static_cast<uint8_t>(port));
    if (found == unplugged_.end()) return Refuse("no device was unplugged from port " + std::to_string(port));
    // Only the pointer is copied. The entry stays until the bus has accepted the device, so a
    // taken port does not lose it.
    device = found->second;
  }
  if (!bus_->Plug(static_cast<uint8_t>(port), device)) return Refuse("port " + std::to_string(port) + " is taken");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also runs when a new device was named: after a dongle is unplugged from port 3 and a
    // loopback plugged there, the dongle can no longer be put back.
    unplugged_.erase(static_cast<uint8_t>(port));
  }
  // Done before the answer, so a client that reads "ok" finds the change already in the
  // publication.
  publication_->Sync();
  return Done();
}

Json::Value SimHardware::Unplug(const Json::Value& command) {
  int64_t port = 0;
  if (!Member(command, "port", 1, usbsim::Bus::kMaxPorts, port)) {
    return Refuse("\"port\" must be an integer from 1 to " + std::to_string(usbsim::Bus::kMaxPorts));
  }
  usbsim::Device::Ptr device = bus_->Unplug(static_cast<uint8_t>(port));
  if (!device) return Refuse("no device on port " + std::to_string(port));
  publication_->Sync();
  std::lock_guard<std::mutex> lock(mutex_);
  // Remembered for a later plug without "device"; it replaces what the port had before.
  unplugged_[static_cast<uint8_t>(port)] = device;
  return Done();
}

// Matches the stack's devices to ids by object identity. ids_ holds weak pointers so that
// numbering a device does not keep it alive, and nextId_ only grows, so an old id cannot come to
// mean another device.
std::vector<std::pair<int, HostDevice::Ptr>> SimHardware::Known() {
  std::vector<std::pair<int, HostDevice::Ptr>> known;
  std::vector<HostDevice::Ptr> devices = stack_->Devices();
  std::lock_guard<std::mutex> lock(mutex_);
  // Devices that left are forgotten; their ids are not given again.
  ids_.erase(std::remove_if(ids_.begin(), ids_.end(), [](const auto& entry) { return entry.first.expired(); }),
             ids_.end());
  for (const HostDevice::Ptr& device : devices) {
    auto found = std::find_if(ids_.begin(), ids_.end(), [&](const auto& entry) { return entry.first.lock() == device; });
    int id = 0;
    if (found != ids_.end()) {
      id = found->second;
    } else {
      id = nextId_++;
      ids_.emplace_back(device, id);
    }
    known.emplace_back(id, device);
  }
  // Ascending ids let Wait return the lowest matching one.
  std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return known;
}

// A device that is still listed but gone counts as absent, so the commands that call this refuse
// it before they start a transfer.
HostDevice::Ptr SimHardware::Find(const Json::Value& command, std::string& error) {
  int64_t id = 0;
  if (!Member(command, "id", 1, INT32_MAX, id)) {
    error = "\"id\" must be a device id";
    return nullptr;
  }
  for (auto& [known, device] : Known()) {
    if (known == id && !device->Gone()) return device;
  }
  error = "no device " + std::to_string(id) + " in the host stack";
  return nullptr;
}

Json::Value SimHardware::Record(int id, const HostDevice::Ptr& device) {
  Json::Value record;
  record["id"] = id;
  record["controller"] = device->ControllerIndex();
  record["port"] = device->Port();
  record["address"] = device->Address();
  record["vendor"] = device->VendorId();
  record["product"] = device->ProductId();
  record["name"] = device->Product();
  record["speed"] = SpeedText(device->Speed());
  record["descriptors"] = Json::Value(Json::arrayValue);
  for (const std::string& line :
       simhw::DescribeDescriptors(device->DeviceDescriptor(), device->ConfigurationDescriptor())) {
    record["descriptors"].append(line);
  }
  return record;
}

Json::Value SimHardware::Devices() {
  Json::Value answer = Done();
  answer["devices"] = Json::Value(Json::arrayValue);
  for (auto& [id, device] : Known()) {
    // Known also numbers devices that are not configured yet, so the ids listed here may have
    // gaps.
    if (device->Configured() && !device->Gone()) answer["devices"].append(Record(id, device));
  }
  return answer;
}

// Looks before it checks the time, so "timeout_ms": 0 is a single look at the present state. A
// vendor or product of -1 means any, and after = 0 lets all ids pass because they start at 1.
Json::Value SimHardware::Wait(const Json::Value& command) {
  std::string error;
  const std::chrono::milliseconds bound = WaitBound(command, error);
  int64_t vendor = -1, product = -1, after = 0;
  if (command.isMember("vendor") && !Member(command, "vendor", 0, 0xFFFF, vendor)) error = "\"vendor\" must be 0 to 65535";
  if (command.isMember("product") && !Member(command, "product", 0, 0xFFFF, product)) {
    error = "\"product\" must be 0 to 65535";
  }
  if (command.isMember("after") && !Member(command, "after", 0, INT32_MAX, after)) error = "\"after\" must be a device id";
  if (!error.empty()) return Refuse(error);
  const auto deadline = Clock::now() + bound;
  for (;;) {
    for (auto& [id, device] : Known()) {
      if (id <= after || !device->Configured() || device->Gone()) continue;
      if (vendor >= 0 && device->VendorId() != vendor) continue;
      if (product >= 0 && device->ProductId() != product) continue;
      Json::Value answer = Done();
      answer["device"] = Record(id, device);
      return answer;
    }
    if (stopping_ || Clock::now() >= deadline) return Refuse("no such device was enumerated in time");
    std::this_thread::sleep_for(kPollStep);
  }
}

// An id that was never given counts as gone and is answered with ok at once.
Json::Value SimHardware::WaitGone(const Json::Value& command) {
  std::string error;
  const std::chrono::milliseconds bound = WaitBound(command, error);
  int64_t id = 0;
  if (!Member(command, "id", 1, INT32_MAX, id)) error = "\"id\" must be a device id";
  if (!error.empty()) return Refuse(error);
  const auto deadline = Clock::now() + bound;
  for (;;) {
    bool present = false;
    for (auto& [known, device] : Known()) present = present || (known == id && !device->Gone());
    if (!present) return Done();
    if (stopping_ || Clock::now() >= deadline) return Refuse("device " + std::to_string(id) + " stayed");
    std::this_thread::sleep_for(kPollStep);
  }
}

Json::Value SimHardware::Control(const Json::Value& command) {
  std::string error;
  HostDevice::Ptr device = Find(command, error);
  if (!device) return Refuse(error);
  const Json::Value& setup = command["setup"];
  // Upper limits in the order of the setup fields: two single bytes, two 16-bit values, and
  // wLength held to 4096.
  static constexpr int64_t kFieldMax[] = {0xFF, 0xFF, 0xFFFF, 0xFFFF, SimHardware::kMaxControlBytes};
  if (!setup.isArray() || setup.size() != 5) return Refuse("\"setup\" must be [bmRequestType, bRequest, wValue, wIndex, wLength]");
  int64_t fields[5] = {};
  for (Json::ArrayIndex i = 0; i < 5; ++i) {
    // Member looks a value up by name, so each array element is wrapped in a small object to get
    // the same type and range check.
    Json::Value holder;
    holder["v"] = setup[i];
    if (!Member(holder, "v", 0, kFieldMax[i], fields[i])) {
      return Refuse("\"setup\"[" + std::to_string(i) + "] must be 0 to " + std::to_string(kFieldMax[i]));
    }
  }
  std::vector<uint8_t> out;
  // Bit 7 of bmRequestType gives the direction: 0xC0 reads from the device, 0x40 writes to it.
  const bool in = (fields[0] & 0x80) != 0;
  if (!in && command.isMember("data") && (!command["data"].isString() || !FromHex(command["data"].asString(), out))) {
    return Refuse("\"data\" must be hexadecimal text");
  }
  // An OUT transfer must bring exactly wLength bytes: "0102" needs 2, and leaving "data" out fits
  // only 0. For IN, "data" is ignored.
  if (!in && out.size() != static_cast<size_t>(fields[4])) return Refuse("\"data\" must hold wLength bytes");
  const Result result = device->Control(Request(static_cast<uint8_t>(fields[0]), static_cast<uint8_t>(fields[1]),
                                                static_cast<uint16_t>(fields[2]), static_cast<uint16_t>(fields[3]),
                                                static_cast<uint16_t>(fields[4])),
                                        out);
  if (!result.ok()) return Refuse("the control transfer failed (status " + std::to_string(result.status) + ")");
  Json::Value answer = Done();
  answer["data"] = HexText(result.data);
  answer["length"] = result.length;
  return answer;
}

Json::Value SimHardware::Dongle(const Json::Value& command) {
  std::string error;
  HostDevice::Ptr device = Find(command, error);
  if (!device) return Refuse(error);
  const Result version = device->Control(Request(kVendorIn, usbsim::HidDongle::kReqGetVersion, 0, 0, 4));
  if (!version.ok() || version.data.size() != 4) return Refuse("the dongle did not tell its version");
  const std::vector<uint8_t> challenge = RandomBytes(kChallengeBytes);
  // The time covers sending the challenge and fetching the response, not the version request
  // before them.
  const auto start = Clock::now();
  if (!device->Control(Request(kVendorOut, usbsim::HidDongle::kReqSetChallenge, 0, 0, kChallengeBytes), challenge).ok()) {
    return Refuse("the dongle refused the challenge");
  }
  const Result response = device->Control(Request(kVendorIn, usbsim::HidDongle::kReqGetResponse, 0, 0, kChallengeBytes));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!response.ok()) return Refuse("the dongle gave no response");
  Json::Value answer = Done();
  // The version comes lowest part first: 03 02 01 00 reads as 1.2.3, and the fourth byte is not
  // shown.
  answer["version"] = std::to_string(version.data[2]) + "." + std::to_string(version.data[1]) + "." +
                      std::to_string(version.data[0]);
  answer["challenge"] = HexText(challenge);
  answer["response"] = HexText(response.data);
  // A wrong response is a finding, not a failed command: "ok" stays true and "verified" is false.
  answer["verified"] = response.data == usbsim::HidDongle::Respond(challenge);
  answer["ms"] = ms;
  return answer;
}

Json::Value SimHardware::Bulk(const Json::Value& command) {
  std::string error;
  HostDevice::Ptr device = Find(command, error);
  if (!device) return Refuse(error);
  int64_t mib = 0;
  if (!Member(command, "mib", 1, kMaxBulkMiB, mib)) return Refuse("\"mib\" must be 1 to " + std::to_string(kMaxBulkMiB));
  // A chunk is 1 MiB, so the number of MiB is also the number of chunks.
  const size_t chunksToSend = static_cast<size_t>(mib);
  // The data is made first, so the figures are the link's.
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t i = 0; i < std::min(chunksToSend, kDistinctChunks); ++i) chunks.push_back(simhw::Telemetry(i, kChunkBytes));
  const auto start = Clock::now();
  // As a streaming application keeps the pipe full: one thread keeps two OUT
  // transfers in flight while this one reads the data back behind them.
  std::string writeFailure;
  // Captures locals by reference, so it must be joined before this method returns. writeFailure
  // belongs to this thread until that join; the reading loop does not look at it.
  std::thread writer([&] {
    std::deque<hoststack::HostTransfer::Ptr> writes;
    for (size_t chunk = 0; chunk < chunksToSend && writeFailure.empty(); ++chunk) {
      // With two transfers in flight, the oldest is waited for before a third is queued.
      if (writes.size() == kWritesInFlight) {
        if (!device->Finish(writes.front()).ok()) writeFailure = "bulk OUT failed";
        writes.pop_front();
      }
      hoststack::HostTransfer::Ptr write = device->SubmitWrite(kBulkEndpoint, chunks[chunk % chunks.size()]);
      if (!write) writeFailure = "bulk OUT could not be queued";
      if (write) writes.push_back(std::move(write));
    }
    // Collects what is still in flight, after a failure too, and keeps the first failure's reason.
    for (; !writes.empty(); writes.pop_front()) {
      if (!device->Finish(writes.front()).ok() && writeFailure.empty()) writeFailure = "bulk OUT failed";
    }
  });
  std::string readFailure;
  for (size_t chunk = 0; chunk < chunksToSend && readFailure.empty(); ++chunk) {
    const std::vector<uint8_t>& data = chunks[chunk % chunks.size()];
    for (size_t back = 0; back < data.size() && readFailure.empty();) {
      // Asks only for what is left of the chunk, as a read may return less: after 4096 bytes of
      // 1048576, the next asks for 1044480.
      const Result read = stack_->Read(device, kBulkEndpoint, static_cast<uint32_t>(data.size() - back));
      // An empty read would repeat this loop without progress, and more data than was left would
      // take the comparison below past the end of the chunk.
      if (!read.ok() || read.length == 0 || read.data.size() > data.size() - back) {
        readFailure = "bulk IN failed";
      } else if (!std::equal(read.data.begin(), read.data.end(), data.begin() + static_cast<std::ptrdiff_t>(back))) {
        readFailure = "the data came back changed";
      }
      back += read.data.size();
    }
  }
  writer.join();
  // Reported ahead of a read failure, which may be no more than its consequence.
  if (!writeFailure.empty()) return Refuse(writeFailure);
  if (!readFailure.empty()) return Refuse(readFailure);
  Json::Value answer = Done();
  answer["bytes"] = static_cast<Json::UInt64>(chunksToSend * kChunkBytes);
  answer["seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
  return answer;
}

}  // namespace nexalis::testbed
