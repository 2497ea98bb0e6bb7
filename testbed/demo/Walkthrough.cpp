#include "testbed/demo/Walkthrough.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "daemon/usb/driver/Driver.h"
#include "platform/facts/Facts.h"
#include "testbed/demo/ControlChannel.h"
#include "testbed/simhw/DescriptorText.h"
#include "testbed/demo/Narrator.h"
#include "testbed/demo/SharingComputer.h"
#include "testbed/simhw/Telemetry.h"
#include "testbed/demo/UsingComputer.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/HidDongle.h"

namespace nexalis::Demo {
namespace {

using Clock = std::chrono::steady_clock;
using hoststack::HostDevice;
using hoststack::Result;
using testbed::simhw::DescribeDescriptors;
using testbed::simhw::Telemetry;

constexpr uint32_t kDongleConnection = 101;
constexpr uint32_t kLoopbackConnection = 102;
constexpr size_t kKeyBytes = 16;
constexpr size_t kChallengeBytes = 32;
constexpr size_t kChunkBytes = 1 << 20;           // one bulk OUT transfer
constexpr size_t kDistinctChunks = 8;              // made before the bulk step, sent in turn
constexpr size_t kOutageTransferBytes = 64 << 10;  // moved while the link is down
constexpr size_t kWritesInFlight = 2;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* CompressionName(int compression) {
  switch (compression) {
    case USB::Transport::kCompressionZlib: return "zlib";
    case USB::Transport::kCompressionLz4: return "LZ4";
    default: return "uncompressed";
  }
}

// The word the control library sends to the daemon ("zip").
const char* ZipWord(int compression) {
  switch (compression) {
    case USB::Transport::kCompressionZlib: return "zlib";
    case USB::Transport::kCompressionLz4: return "lz4";
    default: return "no";
  }
}

const char* HostSpeed(uint32_t speed) {
  switch (speed) {
    case usbhost::kSpeedLow: return "low speed";
    case usbhost::kSpeedFull: return "full speed";
    case usbhost::kSpeedHigh: return "high speed";
    case usbhost::kSpeedSuper: return "SuperSpeed";
    default: return "no speed";
  }
}

usbhost::DeviceRequest Request(uint8_t type, uint8_t request, uint16_t length) {
  usbhost::DeviceRequest r;
  r.bmRequestType = type;
  r.bRequest = request;
  r.wLength = length;
  return r;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t done = 0;
  while (fd >= 0 && done < n) {
    const ssize_t got = ::read(fd, bytes.data() + done, n - done);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (fd >= 0) ::close(fd);
  // Without the random device the bytes still differ from run to run.
  uint64_t x = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) | 1;
  for (size_t i = done; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    bytes[i] = static_cast<uint8_t>(x);
  }
  return bytes;
}

class Walkthrough {
 public:
  Walkthrough(int controlFd, const WalkthroughOptions& options)
      : options_(options), channel_(controlFd), b_(options.bound) {}

  int Run() {
    const bool ok = Steps();
    Finish();
    if (!ok) return 1;
    Step("Done: every step succeeded");
    return 0;
  }

 private:
  bool Steps() {
    Step("1. Computer A finds its USB devices; computer B starts its virtual host controllers");
    std::vector<std::string> reply;
    if (!channel_.Receive(reply, options_.bound) || reply.empty() || reply[0] != "ready") {
      return Failed("computer A did not start");
    }
    const std::string host = nxplatform::Facts::HostName(nullptr).value_or("?");
    Say("B", "computer \"%s\" (system root %s)", host.c_str(), std::getenv("TARVELON_ROOT"));
    if (!b_.Start()) return Failed("B's virtual host controllers did not come up");
    Say("B", "host stack took %zu controller interfaces of %d root ports each", b_.stack->Controllers().size(),
        USB::Driver::kControllerPorts);

    Step("2. B connects to A's dongle and bulk loopback device over loopback TCP");
    // Hexadecimal text, as keys travel in the master server's JSON.
    std::string key;
    for (uint8_t byte : RandomBytes(kKeyBytes)) key += "0123456789abcdef"[byte >> 4], key += "0123456789abcdef"[byte & 15];
    Say("B", "the connections' RC4 key (%zu random bytes) comes over the control channel, in the master "
        "server's place; it is not shown", kKeyBytes);
    const int compression = CompressionCode(options_.compression);
    Say("B", "connection parameters: compression \"%s\"%s (\"zip\": \"%s\"), RC4 with the master server's key, "
        "numbered parcels that survive a reconnect (\"keepdev\")",
        options_.compression.c_str(), options_.compression == "bestspeed" ? ", the control library's default" : "",
        ZipWord(compression));
    dongle_ = std::make_unique<Link>(kDongleConnection, compression, key);
    loopback_ = std::make_unique<Link>(kLoopbackConnection, compression, key);
    if (!Connect(*dongle_, SharingComputer::kDonglePort) || !Connect(*loopback_, SharingComputer::kLoopbackPort)) {
      return false;
    }

    Step("3. The descriptors as B's host stack read them");
    for (Link* link : {dongle_.get(), loopback_.get()}) {
      const HostDevice::Ptr& d = link->device;
      Say("B", "\"%s\" on controller %d port %u, address %u, %s", d->Product().c_str(), d->ControllerIndex(),
          d->Port(), d->Address(), HostSpeed(d->Speed()));
      for (const std::string& line : DescribeDescriptors(d->DeviceDescriptor(), d->ConfigurationDescriptor())) {
        Say("B", "    %s", line.c_str());
      }
    }
    if (dongle_->device->VendorId() != 0x1209 || !loopback_->device->Configured()) {
      return Failed("the descriptors are not the devices'");
    }

    Step("4. The licence check on B: the dongle on A answers a challenge");
    if (!Challenge(dongle_->device)) return false;

    Step("5. A bulk transfer through the loopback device");
    if (!Bulk()) return false;

    Step("6. The link is cut; the devices come back within the reconnect window");
    if (!CutAndReconnect()) return false;

    Step("7. The loopback device is pulled out on A and plugged in again within wait_device_timeout");
    if (!Replug()) return false;

    Step("8. The dongle is pulled out on A for good and leaves B");
    if (!UnplugForGood()) return false;

    Step("9. B disconnects the loopback device");
    // The user's disconnect reaches both daemons through the master server:
    // here A ends its side first, then B.
    const HostDevice::Ptr last = loopback_->device;
    loopback_->redial = false;
    if (!Order({"stop", std::to_string(kLoopbackConnection)}, reply)) return Failed("A did not end its side");
    if (!b_.End(*loopback_)) return Failed("the loopback connection did not end on B");
    if (!WaitGone(last)) return Failed("the loopback device stayed in B's host stack");
    Say("B", "the virtual device is gone; devices left in B's host stack: %zu", b_.stack->Devices().size());
    return b_.stack->Devices().empty() || Failed("a device was left behind");
  }

  bool Failed(const std::string& why) {
    Fail("%s", why.c_str());
    return false;
  }

  // Sends an order and reads its answer; true when it is "ok".
  bool Order(const std::vector<std::string>& order, std::vector<std::string>& reply) {
    reply.clear();
    if (!channel_.Send(order) || !channel_.Receive(reply, options_.bound + std::chrono::seconds(5))) {
      reply = {"error", "computer A does not answer"};
      return false;
    }
    return !reply.empty() && reply[0] == "ok";
  }

  bool Connect(Link& link, uint8_t port) {
    std::vector<std::string> reply;
    if (!Order({"share", std::to_string(port), std::to_string(link.Id()), std::to_string(link.Compression()),
                link.Key()},
               reply) ||
        reply.size() < 2) {
      return Failed("A would not share the device on port " + std::to_string(port));
    }
    link.port = static_cast<uint16_t>(std::strtoul(reply[1].c_str(), nullptr, 10));
    const auto start = Clock::now();
    std::string why;
    if (!b_.Attach(link, &why)) return Failed("connection " + std::to_string(link.Id()) + ": " + why);
    Say("B", "connection %u: dialled 127.0.0.1:%u; parcels %s and RC4; enumerated in %.0f ms as address %u",
        link.Id(), link.port, CompressionName(link.Compression()), Millis(Clock::now() - start),
        link.device->Address());
    return true;
  }

  bool Challenge(const HostDevice::Ptr& device) {
    Result version = device->Control(Request(0xC0, usbsim::HidDongle::kReqGetVersion, 4));
    if (!version.ok() || version.data.size() != 4) return Failed("the dongle did not tell its version");
    Say("B", "dongle firmware %u.%u.%u", version.data[2], version.data[1], version.data[0]);
    const std::vector<uint8_t> challenge = RandomBytes(kChallengeBytes);
    const auto start = Clock::now();
    if (!device->Control(Request(0x40, usbsim::HidDongle::kReqSetChallenge, kChallengeBytes), challenge).ok()) {
      return Failed("the dongle refused the challenge");
    }
    Result response = device->Control(Request(0xC0, usbsim::HidDongle::kReqGetResponse, kChallengeBytes));
    const double ms = Millis(Clock::now() - start);
    Say("B", "challenge %s", Hex(challenge.data(), challenge.size()).c_str());
    Say("B", "response  %s", Hex(response.data.data(), response.data.size()).c_str());
    if (!response.ok() || response.data != usbsim::HidDongle::Respond(challenge)) {
      return Failed("the dongle's response is wrong");
    }
    Say("B", "the response is the one only the dongle can give: licence granted (%.1f ms, two control transfers)",
        ms);
    return true;
  }

  bool Bulk() {
    const HostDevice::Ptr& device = loopback_->device;
    // The data is made first, so the figures are the link's and not the
    // making of telemetry lines.
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t i = 0; i < std::min(options_.bulkMiB, kDistinctChunks); ++i) chunks.push_back(Telemetry(i, kChunkBytes));
    uint64_t received0 = 0, sent0 = 0, received1 = 0, sent1 = 0;
    loopback_->transport->GetStatistics(received0, sent0);
    const auto start = Clock::now();
    // As a streaming application keeps the pipe full: one thread keeps two
    // OUT transfers in flight while this one reads the data back behind
    // them and checks it.
    std::string writeFailure;
    std::thread writer([&] {
      std::deque<hoststack::HostTransfer::Ptr> writes;
      for (size_t chunk = 0; chunk < options_.bulkMiB && writeFailure.empty(); ++chunk) {
        if (writes.size() == kWritesInFlight) {
          if (!device->Finish(writes.front()).ok()) writeFailure = "bulk OUT failed";
          writes.pop_front();
        }
        hoststack::HostTransfer::Ptr write = device->SubmitWrite(1, chunks[chunk % chunks.size()]);
        if (!write) writeFailure = "bulk OUT could not be queued";
        if (write) writes.push_back(std::move(write));
      }
      for (; !writes.empty(); writes.pop_front()) {
        if (!device->Finish(writes.front()).ok() && writeFailure.empty()) writeFailure = "bulk OUT failed";
      }
    });
    std::string readFailure;
    for (size_t chunk = 0; chunk < options_.bulkMiB && readFailure.empty(); ++chunk) {
      const std::vector<uint8_t>& data = chunks[chunk % chunks.size()];
      for (size_t back = 0; back < data.size() && readFailure.empty();) {
        Result read = b_.stack->Read(device, 1, static_cast<uint32_t>(data.size() - back));
        if (!read.ok() || read.length == 0 || read.data.size() > data.size() - back) {
          readFailure = "bulk IN failed";
        } else if (!std::equal(read.data.begin(), read.data.end(), data.begin() + static_cast<std::ptrdiff_t>(back))) {
          readFailure = "the data came back changed";
        }
        back += read.data.size();
      }
    }
    writer.join();
    if (!writeFailure.empty()) return Failed(writeFailure);
    if (!readFailure.empty()) return Failed(readFailure);
    const double seconds = Seconds(Clock::now() - start);
    loopback_->transport->GetStatistics(received1, sent1);
    const double payload = static_cast<double>(options_.bulkMiB) * kChunkBytes;
    Say("B", "%s out to the device and back in 1 MiB transfers, every byte checked, in %.2f s",
        Bytes(payload).c_str(), seconds);
    Say("B", "throughput %.1f MiB/s (%.1f MB/s) each way, %.1f MiB/s both ways together", payload / (1 << 20) / seconds,
        payload / 1e6 / seconds, 2 * payload / (1 << 20) / seconds);
    Say("B", "on the wire: B sent %s and received %s (%s and RC4: %.1f%% of the payload)",
        Bytes(static_cast<double>(sent1 - sent0)).c_str(), Bytes(static_cast<double>(received1 - received0)).c_str(),
        CompressionName(loopback_->Compression()),
        100.0 * static_cast<double>((sent1 - sent0) + (received1 - received0)) / (2 * payload));
    return true;
  }

  bool CutAndReconnect() {
    const HostDevice::Ptr dongle = dongle_->device;
    const HostDevice::Ptr loopback = loopback_->device;
    const uint8_t dongleAddress = dongle->Address();
    const uint8_t loopbackAddress = loopback->Address();
    dongle_->outageMs = options_.outageMs;
    loopback_->outageMs = options_.outageMs;
    Say("B", "both links are cut; the network stays down for %d ms", options_.outageMs);
    const auto start = Clock::now();
    UsingComputer::Cut(*dongle_);
    UsingComputer::Cut(*loopback_);
    // B's software goes on using the devices meanwhile.
    const std::vector<uint8_t> challenge = RandomBytes(kChallengeBytes);
    const std::vector<uint8_t> data = Telemetry(9999, kOutageTransferBytes);
    auto setChallenge = dongle->SubmitControl(Request(0x40, usbsim::HidDongle::kReqSetChallenge, kChallengeBytes),
                                              challenge);
    auto getResponse = dongle->SubmitControl(Request(0xC0, usbsim::HidDongle::kReqGetResponse, kChallengeBytes));
    auto write = loopback->SubmitWrite(1, data);
    auto read = loopback->SubmitRead(1, kOutageTransferBytes);
    if (!setChallenge || !getResponse || !write || !read) return Failed("transfers could not be queued");
    Say("B", "queued while the link is down: a challenge to the dongle, %s to the loopback device",
        Bytes(kOutageTransferBytes).c_str());
    USB::Transport::TimePoint windowStart;
    uint64_t windowSeconds = 0;
    while (!loopback_->transport->GetReconnectInfo(windowStart, windowSeconds) && Clock::now() - start < options_.bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (windowSeconds == 0) return Failed("no reconnect window opened");
    Say("B", "reconnect window: %llu s", static_cast<unsigned long long>(windowSeconds));
    if (!dongle_->WaitRelinked(1, options_.bound) || !loopback_->WaitRelinked(1, options_.bound)) {
      return Failed("the links did not come back");
    }
    Say("B", "both links are back after %.0f ms; unacknowledged parcels were resent", Millis(Clock::now() - start));
    Result response = dongle->Finish(getResponse);
    if (!dongle->Finish(setChallenge).ok() || !response.ok() ||
        response.data != usbsim::HidDongle::Respond(challenge)) {
      return Failed("the challenge queued during the outage was not answered right");
    }
    if (!loopback->Finish(write).ok()) return Failed("the bulk OUT queued during the outage failed");
    Result back = loopback->Finish(read);
    std::vector<uint8_t> all = back.data;
    while (back.ok() && all.size() < data.size()) {
      back = b_.stack->Read(loopback, 1, static_cast<uint32_t>(data.size() - all.size()));
      all.insert(all.end(), back.data.begin(), back.data.end());
    }
    if (!back.ok() || all != data) return Failed("the bulk data queued during the outage came back wrong");
    Say("B", "the queued transfers completed: the dongle answered right, %s came back intact",
        Bytes(kOutageTransferBytes).c_str());
    if (dongle->Gone() || loopback->Gone() || dongle->Address() != dongleAddress ||
        loopback->Address() != loopbackAddress || b_.stack->Devices().size() != 2) {
      return Failed("a device did not stay through the outage");
    }
    Say("B", "B's host stack never saw the devices leave: same addresses %u and %u, no new enumeration",
        dongleAddress, loopbackAddress);
    return true;
  }

  bool Replug() {
    std::vector<std::string> reply;
    const HostDevice::Ptr before = loopback_->device;
    const auto start = Clock::now();
    if (!Order({"unplug", std::to_string(SharingComputer::kLoopbackPort)}, reply)) {
      return Failed("A could not unplug the loopback device");
    }
    if (!Order({"replug", std::to_string(SharingComputer::kLoopbackPort)}, reply)) {
      return Failed("A could not plug the loopback device in again");
    }
    HostDevice::Ptr again = b_.stack->Plug(options_.bound);
    if (!again) return Failed("B's host stack did not enumerate the device again");
    if (!WaitGone(before)) return Failed("the old virtual device stayed");
    loopback_->device = again;
    Say("B", "the old virtual device left; the new one was enumerated as address %u (%.0f ms after the unplug)",
        again->Address(), Millis(Clock::now() - start));
    const std::vector<uint8_t> data = Telemetry(4242, 4096);
    if (!b_.stack->Write(again, 1, data).ok() || b_.stack->Read(again, 1, 4096).data != data) {
      return Failed("the device does not work after coming back");
    }
    Say("B", "a round trip of 4 KiB through it works");
    return true;
  }

  bool UnplugForGood() {
    std::vector<std::string> reply;
    const HostDevice::Ptr device = dongle_->device;
    dongle_->redial = false;  // its connection will end
    const auto start = Clock::now();
    if (!Order({"unplug", std::to_string(SharingComputer::kDonglePort)}, reply)) {
      return Failed("A could not unplug the dongle");
    }
    Say("B", "waiting: A gives the dongle %d s to come back", SharingComputer::kWaitDeviceSeconds);
    if (!Order({"ended", std::to_string(kDongleConnection)}, reply)) {
      return Failed("A's connection did not end: " + (reply.size() > 1 ? reply[1] : std::string()));
    }
    Say("B", "A reports connection %u ended (the master server's news); B ends its side", kDongleConnection);
    if (!b_.End(*dongle_)) return Failed("the dongle connection did not end on B");
    if (!WaitGone(device)) return Failed("the dongle stayed in B's host stack");
    Say("B", "the dongle left B's host stack %.1f s after it was pulled out; devices left: %zu",
        Seconds(Clock::now() - start), b_.stack->Devices().size());
    return b_.stack->Devices().size() == 1 || Failed("unexpected devices in B's host stack");
  }

  bool WaitGone(const HostDevice::Ptr& device) {
    const auto deadline = Clock::now() + options_.bound;
    while (!device->Gone() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return device->Gone();
  }

  void Finish() {
    std::vector<std::string> reply;
    Order({"quit"}, reply);
    b_.Stop();
  }

  const WalkthroughOptions options_;
  ControlChannel channel_;
  UsingComputer b_;
  std::unique_ptr<Link> dongle_;
  std::unique_ptr<Link> loopback_;
};

}  // namespace

int CompressionCode(const std::string& setting) {
  // The control library's aliases, and the daemon's own words.
  if (setting == "bestspeed" || setting == "lz4") return USB::Transport::kCompressionLz4;
  if (setting == "bestsize" || setting == "zlib") return USB::Transport::kCompressionZlib;
  if (setting == "no") return USB::Transport::kCompressionNone;
  return -1;
}

int RunWalkthrough(int controlFd, const WalkthroughOptions& options) {
  Walkthrough walkthrough(controlFd, options);
  return walkthrough.Run();
}

}  // namespace nexalis::Demo
