/*
 * Simulates a USB device in software: a host side submits transfers through Link handles, and the
 * device side answers them from descriptors and overridable hooks. A submitted transfer becomes a
 * Pending on the control queue or on its endpoint's queue; service loops then apply any injected
 * faults, call the hooks and finish it through a completion, usually posted to a CompletionQueue.
 * Isochronous transfers wait instead until the bus clock passes their last frame. One mutex,
 * mutex_, guards the device state, and methods ending in Locked expect it to be held already.
 * Links carry the generation of the attachment they were made for, so a link from an earlier
 * attachment gets kNoDevice.
 */
#include "testbed/usbsim/Device.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "testbed/usbsim/Bus.h"

namespace usbsim {

// A transfer waiting on an endpoint.
struct Device::Pending {
  // TimeoutControl looks a transfer up by this number, so a timer that fires after the transfer
  // has finished finds nothing and does no harm.
  uint64_t id = 0;
  uint8_t endpoint = 0;
  // The caller's own buffer, not a copy. Hooks read or write it directly, so it has to stay valid
  // until the completion runs.
  uint8_t* data = nullptr;
  uint32_t length = 0;
  // Bytes moved so far. A transfer can be served in several steps, and this marks where the next
  // one resumes; the completion reports it as the byte count.
  uint32_t done = 0;
  Setup setup;
  Completion completion;
  bool direct = false;  // completion runs in place, not on the completion thread
  // Isochronous.
  uint64_t firstMicroFrame = 0;
  uint32_t intervalMicroFrames = 1;
  uint64_t endMicroFrame = 0;  // the transfer is over once the bus reaches it
  // One requested length per isochronous frame; the frames lie back to back in data.
  std::vector<uint32_t> lengths;
  // Being set is what marks a Pending as isochronous for CompleteLocked.
  IsochCompletion isochCompletion;
};

// An endpoint of the current setting.
struct Device::EndpointState {
  EndpointSpec spec;
  // Lets RebuildEndpointsLocked replace the endpoints of one interface and leave the others
  // running.
  uint8_t interface = 0;
  bool halted = false;      // device side: ENDPOINT_HALT
  bool hostHalted = false;  // host side: the pipe stopped at a STALL
  // Served from the front, except that isochronous transfers leave as soon as they are due.
  std::deque<std::unique_ptr<Pending>> queue;
};

// --- Link -------------------------------------------------------------------

bool Link::IsValid() const { return device_ && device_->IsCurrent(generation_); }

// An error returned here means the transfer was never queued and the completion will not run.
// kSuccess means only that it was accepted; the outcome goes to the completion.
Status Link::Control(const Setup& setup, void* data, Completion completion, std::chrono::milliseconds timeout) const {
  if (!device_) return Status::kNoDevice;
  return device_->SubmitControl(generation_, setup, data, std::move(completion), timeout);
}

// Blocks until the request has finished. The completion runs in place rather than on the
// completion thread, so this can be called from that thread without waiting on itself. It must not
// be called with the device mutex held, for example from a hook, because SubmitControl takes that
// mutex.
Status Link::ControlSync(const Setup& setup, void* data, uint32_t& bytes, std::chrono::milliseconds timeout) const {
  bytes = 0;
  if (!device_) return Status::kNoDevice;
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Status status = Status::kSuccess;
    uint32_t bytes = 0;
  };
  auto waiter = std::make_shared<Waiter>();
  uint64_t id = 0;
  // The device gets a timeout of zero, so it sets no timer; the wait below keeps the time. The id
  // is written before the request is served, so it is known even if the request is answered at
  // once.
  const Status submitted = device_->SubmitControl(
      generation_, setup, data,
      [waiter](Status status, uint32_t n) {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->finished = true;
        waiter->status = status;
        waiter->bytes = n;
        waiter->done.notify_all();
      },
      std::chrono::milliseconds(0), true, &id);
  if (submitted != Status::kSuccess) return submitted;
  std::unique_lock<std::mutex> lock(waiter->mutex);
  // A timeout of zero or less skips the timed wait and waits without limit.
  if (timeout.count() > 0 &&
      !waiter->done.wait_for(lock, timeout, [&] { return waiter->finished; })) {
    // Still pending: end it here (this thread may be the completion thread,
    // which cannot run a timer while it waits).
    lock.unlock();
    // The waiter's mutex has to be free here, because TimeoutControl runs the completion on this
    // very thread and the completion locks it. If the request was answered just before, the id is
    // no longer queued and the real result stands.
    device_->TimeoutControl(id);
    lock.lock();
  }
  // Returning before the completion has run would let the device write into data after the caller
  // had given it up.
  waiter->done.wait(lock, [&] { return waiter->finished; });
  bytes = waiter->bytes;
  return waiter->status;
}

Status Link::Transfer(uint8_t endpoint, void* data, uint32_t length, Completion completion) const {
  if (!device_) return Status::kNoDevice;
  return device_->SubmitTransfer(generation_, endpoint, data, length, std::move(completion));
}

// The completion runs on whichever thread finishes the transfer, with the device mutex held. It
// must therefore not call back into Link or Device methods that lock it, and may already have run
// when this returns.
Status Link::TransferInPlace(uint8_t endpoint, void* data, uint32_t length, Completion completion) const {
  if (!device_) return Status::kNoDevice;
  return device_->SubmitTransfer(generation_, endpoint, data, length, std::move(completion), true);
}

Status Link::Isoch(uint8_t endpoint, void* data, std::vector<uint32_t> lengths, uint64_t firstFrame,
                   IsochCompletion completion) const {
  if (!device_) return Status::kNoDevice;
  return device_->SubmitIsoch(generation_, endpoint, data, std::move(lengths), firstFrame, std::move(completion));
}

Status Link::Abort(uint8_t endpoint) const {
  if (!device_) return Status::kNoDevice;
  return device_->AbortEndpoint(generation_, endpoint);
}

Status Link::ClearHostHalt(uint8_t endpoint) const {
  if (!device_) return Status::kNoDevice;
  return device_->ClearHostHalt(generation_, endpoint);
}

// GetBus and GetPort each lock the device and release it again, so the device mutex is not held
// while the bus does the reset.
Status Link::ResetPort() const {
  if (!IsValid()) return Status::kNoDevice;
  std::shared_ptr<Bus> bus = device_->GetBus();
  const uint8_t port = device_->GetPort();
  if (!bus || !bus->ResetPort(port)) return Status::kNoDevice;
  return Status::kSuccess;
}

// All three results come from one clock reading, so they agree. With eight microframes to a frame,
// microframe 83 gives frame 10, and the time is that of microframe 80, where frame 10 began.
Status Link::FrameNumber(uint64_t& frame, uint64_t& microFrame, uint64_t& timeNs) const {
  frame = microFrame = timeNs = 0;
  if (!device_) return Status::kNoDevice;
  std::shared_ptr<FrameClock> clock;
  {
    // The lock covers only the check and the copy of the pointer; the copy keeps the clock alive
    // while it is read afterwards.
    std::lock_guard<std::mutex> lock(device_->mutex_);
    if (!device_->IsCurrentLocked(generation_)) return Status::kNoDevice;
    clock = device_->clock_;
  }
  microFrame = clock->MicroFrame();
  frame = microFrame / FrameClock::kMicroFramesPerFrame;
  timeNs = clock->TimeOfMicroFrameNs(frame * FrameClock::kMicroFramesPerFrame);
  return Status::kSuccess;
}

// Both flags are false whenever an error is returned, including when the bus reports nothing
// connected on the port.
Status Link::PortState(bool& enabled, bool& suspended) const {
  enabled = suspended = false;
  if (!IsValid()) return Status::kNoDevice;
  std::shared_ptr<Bus> bus = device_->GetBus();
  if (!bus) return Status::kNoDevice;
  std::optional<Bus::PortStatus> status = bus->GetPortStatus(device_->GetPort());
  if (!status || !status->connected) return Status::kNoDevice;
  enabled = status->enabled;
  suspended = status->suspended;
  return Status::kSuccess;
}

// --- Device: public ---------------------------------------------------------

Device::Device(std::string name, DescriptorSet descriptors)
    : name_(std::move(name)),
      descriptors_(std::move(descriptors)),
      completions_(std::make_unique<CompletionQueue>("usbsim:" + name_)) {}

Device::~Device() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only possible when no link is left: the owner dropped the link with
    // transfers pending. Their completions still run, once.
    for (auto& [address, state] : endpoints_) AbortQueueLocked(state->queue, Status::kAborted);
    AbortQueueLocked(control_, Status::kAborted);
  }
  // Done after the lock is dropped, so the queue does not wind down with mutex_ held, and while
  // the other members still exist. Timer tasks hold weak pointers, which can no longer be locked
  // at this point.
  completions_.reset();
}

// The link is bound to the present generation. It keeps the device alive through shared_from_this,
// so the device has to be owned by a shared_ptr.
Link Device::Connect() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attached_) return Link();
  return Link(shared_from_this(), generation_);
}

bool Device::IsAttached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

uint32_t Device::GetGeneration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

uint8_t Device::GetAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

uint8_t Device::GetPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

uint32_t Device::GetLocationId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locationId_;
}

// Null while detached, and also when the bus itself is gone, since the device holds it only
// weakly.
std::shared_ptr<Bus> Device::GetBus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bus_.lock();
}

uint8_t Device::GetConfiguration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

std::vector<uint8_t> Device::GetInterfaces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> numbers;
  for (const auto& [number, alternate] : alternates_) numbers.push_back(number);
  return numbers;
}

std::optional<uint8_t> Device::GetAlternateSetting(uint8_t interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = alternates_.find(interface);
  if (found == alternates_.end()) return std::nullopt;
  return found->second;
}

// Read from the descriptors for the alternate setting in force. The result is empty when the
// device is not configured or the interface is unknown.
std::vector<EndpointSpec> Device::GetEndpoints(uint8_t interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EndpointSpec> result;
  const ConfigurationSpec* configuration = descriptors_.device.FindConfiguration(configuration_);
  auto alternate = alternates_.find(interface);
  if (configuration == nullptr || alternate == alternates_.end()) return result;
  const InterfaceSpec* spec = configuration->FindInterface(interface);
  if (spec == nullptr) return result;
  for (const AlternateSpec& setting : spec->alternates) {
    if (setting.alternate == alternate->second) return setting.endpoints;
  }
  return result;
}

bool Device::IsHalted(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = endpoints_.find(endpoint);
  return found != endpoints_.end() && found->second->halted;
}

size_t Device::PendingTransfers(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoint == 0) return control_.size();
  auto found = endpoints_.find(endpoint);
  return found == endpoints_.end() ? 0 : found->second->queue.size();
}

// The control pipe only gets its next request stalled, once. Another endpoint is halted and stays
// so until the halt is cleared or its state is rebuilt. Returns false for an endpoint that the
// current setting does not have.
bool Device::StallEndpoint(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoint == 0 || endpoint == 0x80) {
    faults_[0].stallNextControl = true;
    return true;
  }
  if (endpoints_.find(endpoint) == endpoints_.end()) return false;
  HaltEndpointLocked(endpoint);
  return true;
}

// Each queued status ends one transfer. With a count of 2 and three control requests waiting, the
// first two end with the status and the third is handled normally. On an isochronous endpoint the
// status waits until RunIsochLocked takes it.
void Device::FailNextTransfers(uint8_t endpoint, Status status, unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoint == 0x80) endpoint = 0;
  for (unsigned i = 0; i < count; ++i) faults_[endpoint].failNext.push_back(status);
  if (endpoint == 0) {
    ServiceControlLocked();
  } else {
    // Transfers that are already waiting take the new statuses now instead of at the next
    // submission.
    WakeEndpointLocked(endpoint);
  }
}

// Transfers are still accepted but stay queued. Statuses from FailNextTransfers get through a
// hold, because the service loops test them first. Isochronous transfers are not held.
void Device::HoldEndpoint(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[endpoint == 0x80 ? 0 : endpoint].hold = true;
}

void Device::ReleaseEndpoint(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoint == 0x80) endpoint = 0;
  faults_[endpoint].hold = false;
  if (endpoint == 0) {
    ServiceControlLocked();
  } else {
    WakeEndpointLocked(endpoint);
  }
}

// A failed frame moves no bytes. A kSuccess entry carries no byte count, which RunIsochLocked
// takes as an ordinary frame, so successes can be used to space out failures.
void Device::InjectIsochFrameStatuses(uint8_t endpoint, std::vector<Status> statuses) {
  std::vector<IsochFrameResult> results;
  for (Status status : statuses) {
    IsochFrameResult result;
    result.status = status;
    if (status != Status::kSuccess) result.actual = 0;
    results.push_back(result);
  }
  InjectIsochFrameResults(endpoint, std::move(results));
}

// One entry is used per frame, not per transfer: ten entries against transfers of eight frames
// cover the whole first transfer and two frames of the second.
void Device::InjectIsochFrameResults(uint8_t endpoint, std::vector<IsochFrameResult> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = faults_[endpoint].frameResults;
  queue.insert(queue.end(), results.begin(), results.end());
}

// An end of 0 stands for a hold without expiry, used when the duration is not positive or there is
// no clock yet. Otherwise each millisecond counts as one frame: 5 ms from microframe 800, at eight
// per frame, ends at 840.
void Device::HoldExclusive(std::chrono::milliseconds duration, int interface) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t end = 0;
  if (duration.count() > 0 && clock_) {
    end = clock_->MicroFrame() + static_cast<uint64_t>(duration.count()) * FrameClock::kMicroFramesPerFrame;
  }
  exclusiveHolds_[interface] = end;
}

void Device::ReleaseExclusive(int interface) {
  std::lock_guard<std::mutex> lock(mutex_);
  exclusiveHolds_.erase(interface);
}

// Looks up just the key it is given, so a hold on the whole device does not show when a single
// interface is asked about.
bool Device::IsHeldExclusively(int interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = exclusiveHolds_.find(interface);
  if (found == exclusiveHolds_.end()) return false;
  // The end itself is outside the hold: one ending at 840 still counts at 839 and not at 840.
  // Expired entries stay in the map and are simply ignored.
  return found->second == 0 || !clock_ || clock_->MicroFrame() < found->second;
}

bool Device::IsSuspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspended_;
}

// A detached device cannot become suspended. Suspending makes new submissions fail with
// kNotResponding but leaves transfers that are already queued alone.
void Device::SetSuspended(bool suspended) {
  std::lock_guard<std::mutex> lock(mutex_);
  suspended_ = attached_ && suspended;
}

void Device::AddRegistryChild(RegistryNode node) {
  std::lock_guard<std::mutex> lock(mutex_);
  registryChildren_.push_back(std::move(node));
}

void Device::ClearRegistryChildren() {
  std::lock_guard<std::mutex> lock(mutex_);
  registryChildren_.clear();
}

std::vector<Device::RegistryNode> Device::GetRegistryChildren() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registryChildren_;
}

// Each status makes one SubmitIsoch call return it directly. That transfer is not queued and its
// completion does not run.
void Device::RefuseNextIsochSubmissions(uint8_t endpoint, std::vector<Status> statuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = faults_[endpoint].refuseIsoch;
  queue.insert(queue.end(), statuses.begin(), statuses.end());
}

// Takes no lock, because tasks on the queue, such as control timeouts, lock mutex_ themselves.
void Device::DrainCompletions() { completions_->Drain(); }

// --- Device: hooks (defaults) ----------------------------------------------

std::optional<Device::ControlReply> Device::OnControlRequestLocked(const Setup&, std::span<uint8_t>) {
  // No reply passes the request on to the standard handling in HandleControlLocked.
  return std::nullopt;
}

Device::InReply Device::OnInLocked(const EndpointSpec&, std::span<uint8_t>) { return InReply{}; }

Device::OutReply Device::OnOutLocked(const EndpointSpec&, std::span<const uint8_t> data) {
  // Takes the whole buffer at once, so OUT transfers finish on their first service.
  return OutReply{static_cast<uint32_t>(data.size()), false, false};
}

// Sending nothing makes each frame that asked for data come back as kUnderrun with zero bytes.
uint32_t Device::OnIsochInLocked(const EndpointSpec&, uint64_t, std::span<uint8_t>) { return 0; }

void Device::OnIsochOutLocked(const EndpointSpec&, uint64_t, std::span<const uint8_t>) {}

void Device::OnConfigurationLocked(uint8_t) {}

void Device::OnAlternateSettingLocked(uint8_t, uint8_t) {}

void Device::OnBusResetLocked() {}

// Returning false leaves the endpoint halted, although the host's CLEAR_FEATURE request is still
// acknowledged.
bool Device::OnClearHaltLocked(uint8_t) { return true; }

// Copies no more than the host asked for: a 32-byte descriptor read with wLength 9 yields its
// first 9 bytes and a count of 9. The test for zero keeps null pointers of empty spans away from
// memcpy.
Device::ControlReply Device::Reply(std::span<uint8_t> data, std::span<const uint8_t> reply) {
  const size_t n = std::min(data.size(), reply.size());
  if (n > 0) std::memcpy(data.data(), reply.data(), n);
  return ControlReply{false, static_cast<uint32_t>(n)};
}

// --- Device: helpers --------------------------------------------------------

void Device::WakeEndpointLocked(uint8_t endpoint) { ServiceEndpointLocked(endpoint); }

// Sets only the device side of the halt. The host side follows when a transfer meets it, either
// one already queued or the next one submitted.
void Device::HaltEndpointLocked(uint8_t endpoint) {
  auto found = endpoints_.find(endpoint);
  if (found == endpoints_.end()) return;
  found->second->halted = true;
  ServiceEndpointLocked(endpoint);
}

const EndpointSpec* Device::FindEndpointLocked(uint8_t endpoint) const {
  auto found = endpoints_.find(endpoint);
  return found == endpoints_.end() ? nullptr : &found->second->spec;
}

uint64_t Device::CurrentMicroFrameLocked() const { return clock_ ? clock_->MicroFrame() : 0; }

Device::Faults* Device::FindFaultsLocked(uint8_t endpoint) {
  auto found = faults_.find(endpoint);
  return found == faults_.end() ? nullptr : &found->second;
}

bool Device::IsCurrent(uint32_t generation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return IsCurrentLocked(generation);
}

// Both tests are needed. Detach leaves the generation as it is, so attached_ rejects links while
// unplugged; Attach raises the generation, so links from before stay dead after the device is
// plugged in again.
bool Device::IsCurrentLocked(uint32_t generation) const { return attached_ && generation == generation_; }

// Takes ownership of a transfer that has already left its queue and reports its end. Posted
// completions run later without mutex_ held; direct ones run right here, under it.
void Device::CompleteLocked(std::unique_ptr<Pending> pending, Status status) {
  if (pending->isochCompletion) {
    // Aborted before its frames ran: every frame reports the abort.
    std::vector<IsochFrame> frames(pending->lengths.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      frames[i].status = status;
      frames[i].requested = pending->lengths[i];
    }
    completions_->Post([completion = std::move(pending->isochCompletion), status, frames]() mutable {
      completion(status, frames);
    });
    return;
  }
  // Read before the completion is moved into the task, which carries its own copy and does not
  // need the Pending any more.
  const uint32_t bytes = pending->done;
  if (pending->direct) {
    pending->completion(status, bytes);
    return;
  }
  completions_->Post([completion = std::move(pending->completion), status, bytes] { completion(status, bytes); });
}

// The queue is emptied before the first completion runs, so no completion can find a transfer in
// it that is about to end.
void Device::AbortQueueLocked(std::deque<std::unique_ptr<Pending>>& queue, Status status) {
  std::deque<std::unique_ptr<Pending>> taken;
  taken.swap(queue);
  for (auto& pending : taken) CompleteLocked(std::move(pending), status);
}

void Device::AbortAllLocked(Status status) {
  AbortQueueLocked(control_, status);
  for (auto& [address, state] : endpoints_) AbortQueueLocked(state->queue, status);
}

// Transfers are aborted while endpoints_ still owns their queues; clearing the map first would
// destroy them without running their completions. Injected faults and exclusive holds are not
// touched here, so faults stay armed across resets and new attachments.
void Device::ResetStateLocked() {
  AbortAllLocked(Status::kAborted);
  endpoints_.clear();
  alternates_.clear();
  address_ = 0;
  configuration_ = 0;
  remoteWakeup_ = u1Enabled_ = u2Enabled_ = ltmEnabled_ = false;
  OnBusResetLocked();
}

// --- Device: bus side -------------------------------------------------------

void Device::Attach(const std::shared_ptr<Bus>& bus, std::shared_ptr<FrameClock> clock, uint8_t port,
                    uint32_t locationId, uint8_t address, uint64_t maxIsochLeadFrames) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetStateLocked();
  attached_ = true;
  // From here on links made for an earlier attachment no longer match, and callers need a new one
  // from Connect.
  ++generation_;
  bus_ = bus;
  clock_ = std::move(clock);
  port_ = port;
  locationId_ = locationId;
  maxIsochLeadFrames_ = maxIsochLeadFrames;
  address_ = address;  // SET_ADDRESS of the host's enumeration
}

void Device::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Makes a second Detach harmless.
  if (!attached_) return;
  ResetStateLocked();
  attached_ = false;
  suspended_ = false;
  exclusiveHolds_.clear();  // the other client lost the device too
  bus_.reset();
  port_ = 0;
  locationId_ = 0;
}

// Unlike Detach followed by Attach, this keeps the generation, so existing links go on working.
// The configuration is lost, however, and no endpoint exists until the host sends
// SET_CONFIGURATION again.
void Device::BusReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attached_) return;
  const uint8_t address = address_;
  ResetStateLocked();
  suspended_ = false;
  // The device's interfaces go away with the reset: whoever held one lost it.
  for (auto it = exclusiveHolds_.begin(); it != exclusiveHolds_.end();) {
    // A hold on the whole device outlives the reset. Erasing returns the next iterator, so the
    // loop advances only in the other case.
    it = it->first == kWholeDevice ? std::next(it) : exclusiveHolds_.erase(it);
  }
  // ResetStateLocked set it to 0, and SET_CONFIGURATION is stalled while the address is 0.
  address_ = address;  // the host addresses it again as before
}

// SubmitIsoch sets a timer for this only in real-time mode. With any other clock mode it has to be
// called after the clock has moved, or due transfers stay queued.
void Device::ProcessIsochDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  ProcessIsochDueLocked();
}

// --- Device: control --------------------------------------------------------

Status Device::SubmitControl(uint32_t generation, const Setup& setup, void* data, Completion completion,
                             std::chrono::milliseconds timeout, bool direct, uint64_t* id) {
  // The checks come before anything is queued, so a caller gets either an error code or a
  // completion, not both.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsCurrentLocked(generation)) return Status::kNoDevice;
  if (suspended_) return Status::kNotResponding;
  if (setup.wLength > 0 && data == nullptr) return Status::kBadArgument;
  auto pending = std::make_unique<Pending>();
  pending->id = nextId_++;
  pending->setup = setup;
  pending->data = static_cast<uint8_t*>(data);
  pending->length = setup.wLength;
  pending->completion = std::move(completion);
  pending->direct = direct;
  const uint64_t pendingId = pending->id;
  // Written before the request is served, because a direct completion may run before this method
  // returns.
  if (id != nullptr) *id = pendingId;
  control_.push_back(std::move(pending));
  if (timeout.count() > 0) {
    std::weak_ptr<Device> weak = weak_from_this();
    // The weak pointer keeps a waiting timer from holding the device alive. If the request has
    // been answered by then, its id is gone from the queue and the timer has no effect.
    completions_->PostAt(CompletionQueue::Clock::now() + timeout, [weak, pendingId] {
      if (auto device = weak.lock()) device->TimeoutControl(pendingId);
    });
  }
  ServiceControlLocked();
  return Status::kSuccess;
}

// Does nothing for an unknown id. The lock decides the race with a normal answer: whichever side
// takes the request off the queue first completes it.
void Device::TimeoutControl(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = control_.begin(); it != control_.end(); ++it) {
    if ((*it)->id != id) continue;
    std::unique_ptr<Pending> pending = std::move(*it);
    control_.erase(it);
    CompleteLocked(std::move(pending), Status::kTimeout);
    ServiceControlLocked();
    return;
  }
}

// Control requests are answered on the spot, so the queue builds up only while endpoint 0 is held.
// Each round tries an injected failure first, then the hold, then an injected stall, and only then
// the real handling.
void Device::ServiceControlLocked() {
  while (!control_.empty()) {
    Faults* faults = FindFaultsLocked(0);
    if (faults != nullptr && !faults->failNext.empty()) {
      const Status status = faults->failNext.front();
      faults->failNext.pop_front();
      std::unique_ptr<Pending> pending = std::move(control_.front());
      control_.pop_front();
      CompleteLocked(std::move(pending), status);
      continue;
    }
    if (faults != nullptr && faults->hold) return;
    std::unique_ptr<Pending> pending = std::move(control_.front());
    control_.pop_front();
    ControlReply reply;
    if (faults != nullptr && faults->stallNextControl) {
      faults->stallNextControl = false;
      // The device hooks do not see a request stalled this way.
      reply = Stall();
    } else {
      reply = HandleControlLocked(pending->setup, std::span<uint8_t>(pending->data, pending->length));
    }
    // A hook may claim more bytes than the buffer holds; the host is told wLength at most, and
    // zero after a stall.
    pending->done = reply.stall ? 0 : std::min<uint32_t>(reply.bytes, pending->length);
    CompleteLocked(std::move(pending), reply.stall ? Status::kStall : Status::kSuccess);
  }
}

// The device's hook comes first and can therefore override standard requests too. What it leaves
// unanswered is stalled unless it is a standard request.
Device::ControlReply Device::HandleControlLocked(const Setup& setup, std::span<uint8_t> data) {
  if (std::optional<ControlReply> reply = OnControlRequestLocked(setup, data)) return *reply;
  if (setup.Type() != kRequestTypeStandard) return Stall();
  return HandleStandardLocked(setup, data);
}

// A request whose direction, recipient or fields do not fit is stalled before any state changes.
Device::ControlReply Device::HandleStandardLocked(const Setup& setup, std::span<uint8_t> data) {
  const uint8_t recipient = setup.Recipient();
  switch (setup.bRequest) {
    case kReqGetStatus: {
      if (!setup.IsIn() || setup.wValue != 0) return Stall();
      uint16_t status = 0;
      if (recipient == kRecipientDevice) {
        const ConfigurationSpec* configuration = descriptors_.device.FindConfiguration(configuration_);
        // Bit 6 of the configuration attributes means self-powered and becomes bit 0 of the
        // status. A self-powered device with remote wakeup enabled reports 3, sent as the bytes 03
        // 00.
        if (configuration != nullptr && (configuration->attributes & 0x40) != 0) status |= 1;
        if (remoteWakeup_) status |= 2;
        if (u1Enabled_) status |= 4;
        if (u2Enabled_) status |= 8;
        if (ltmEnabled_) status |= 16;
      } else if (recipient == kRecipientInterface) {
        if (!IsConfiguredLocked() || alternates_.count(setup.wIndex & 0xFF) == 0) return Stall();
      } else if (recipient == kRecipientEndpoint) {
        const uint8_t endpoint = setup.wIndex & 0xFF;
        // Endpoint 0 has no entry in endpoints_, so in either direction it reports a status of 0
        // rather than a stall.
        if ((endpoint & 0x7F) != 0) {
          auto found = endpoints_.find(endpoint);
          if (found == endpoints_.end()) return Stall();
          if (found->second->halted) status |= 1;
        }
      } else {
        return Stall();
      }
      const uint8_t bytes[2] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
      return Reply(data, bytes);
    }
    case kReqClearFeature:
    case kReqSetFeature:
      if (setup.IsIn() || setup.wLength != 0) return Stall();
      return HandleFeatureLocked(setup, setup.bRequest == kReqSetFeature);
    case kReqSetAddress:
      if (setup.bmRequestType != 0x00 || setup.wIndex != 0 || setup.wLength != 0 || setup.wValue > 127) {
        return Stall();
      }
      // The address can change only while no configuration is set.
      if (IsConfiguredLocked()) return Stall();
      address_ = static_cast<uint8_t>(setup.wValue);
      return Ack();
    case kReqGetDescriptor:
      if (!setup.IsIn()) return Stall();
      return HandleGetDescriptorLocked(setup, data);
    case kReqGetConfiguration: {
      if (setup.bmRequestType != 0x80 || setup.wValue != 0 || setup.wIndex != 0) return Stall();
      const uint8_t value = configuration_;
      return Reply(data, std::span<const uint8_t>(&value, 1));
    }
    case kReqSetConfiguration:
      if (setup.bmRequestType != 0x00 || setup.wLength != 0 || setup.wIndex != 0 || (setup.wValue >> 8) != 0) {
        return Stall();
      }
      if (address_ == 0) return Stall();  // default state
      return SetConfigurationLocked(static_cast<uint8_t>(setup.wValue)) ? Ack() : Stall();
    case kReqGetInterface: {
      if (setup.bmRequestType != 0x81 || setup.wValue != 0 || !IsConfiguredLocked()) return Stall();
      auto found = alternates_.find(static_cast<uint8_t>(setup.wIndex));
      // The lookup above used the low byte alone, so an index such as 0x0101 would pass for
      // interface 1 without the range check.
      if (setup.wIndex > 0xFF || found == alternates_.end()) return Stall();
      const uint8_t value = found->second;
      return Reply(data, std::span<const uint8_t>(&value, 1));
    }
    case kReqSetInterface: {
      if (setup.bmRequestType != 0x01 || setup.wLength != 0 || !IsConfiguredLocked()) return Stall();
      if (setup.wIndex > 0xFF || setup.wValue > 0xFF) return Stall();
      const uint8_t number = static_cast<uint8_t>(setup.wIndex);
      const uint8_t alternate = static_cast<uint8_t>(setup.wValue);
      const ConfigurationSpec* configuration = descriptors_.device.FindConfiguration(configuration_);
      const InterfaceSpec* interface = configuration ? configuration->FindInterface(number) : nullptr;
      if (interface == nullptr) return Stall();
      const bool exists = std::any_of(interface->alternates.begin(), interface->alternates.end(),
                                      [&](const AlternateSpec& a) { return a.alternate == alternate; });
      if (!exists) return Stall();
      // Lets a device description choose to refuse SET_INTERFACE on an interface that has just one
      // setting.
      if (interface->alternates.size() == 1 && interface->stallSetInterfaceWhenSingle) return Stall();
      // The new setting has to be stored first, since RebuildEndpointsLocked reads it from
      // alternates_. The hook comes last and so finds the new endpoints in place. Choosing the
      // setting already in force also aborts transfers and clears halts.
      alternates_[number] = alternate;
      RebuildEndpointsLocked(number);
      OnAlternateSettingLocked(number, alternate);
      return Ack();
    }
    case kReqSynchFrame: {
      if (setup.bmRequestType != 0x82 || setup.wValue != 0) return Stall();
      auto found = endpoints_.find(static_cast<uint8_t>(setup.wIndex));
      if (setup.wIndex > 0xFF || found == endpoints_.end() || found->second->spec.Type() != kEndpointIsochronous) {
        return Stall();
      }
      // USB frame numbers have 11 bits and wrap at 2048: microframe 16400 is frame 2050, reported
      // as 2.
      const uint16_t frame = static_cast<uint16_t>((CurrentMicroFrameLocked() / 8) & 0x7FF);
      const uint8_t bytes[2] = {static_cast<uint8_t>(frame), static_cast<uint8_t>(frame >> 8)};
      return Reply(data, bytes);
    }
    default:
      return Stall();  // SET_DESCRIPTOR and anything unknown
  }
}

Device::ControlReply Device::HandleGetDescriptorLocked(const Setup& setup, std::span<uint8_t> data) {
  if (setup.Recipient() != kRecipientDevice) return Stall();
  // The high byte of wValue is the descriptor type and the low byte the index, so 0x0302 asks for
  // string 2.
  const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
  const uint8_t index = static_cast<uint8_t>(setup.wValue);
  const DeviceSpec& device = descriptors_.device;
  const Speed speed = descriptors_.speed;
  switch (type) {
    case kDescDevice:
      if (index != 0) return Stall();
      return Reply(data, EncodeDeviceDescriptor(device, speed));
    case kDescConfiguration:
      if (index >= device.configurations.size()) return Stall();
      return Reply(data, EncodeConfiguration(device.configurations[index], speed));
    case kDescString:
      if (index == 0) return Reply(data, EncodeLanguageIds(device.languages));
      // String indexes count from 1, as index 0 is the language list. With three strings, index 3
      // is the last valid one and reads strings[2].
      if (index > device.strings.size()) return Stall();
      return Reply(data, EncodeStringDescriptor(device.strings[index - 1]));
    case kDescDeviceQualifier:
      if (!descriptors_.otherSpeed || speed == Speed::kSuper) return Stall();
      return Reply(data, EncodeDeviceQualifier(*descriptors_.otherSpeed));
    case kDescOtherSpeedConfiguration: {
      if (!descriptors_.otherSpeed || speed == Speed::kSuper) return Stall();
      const DeviceSpec& other = *descriptors_.otherSpeed;
      if (index >= other.configurations.size()) return Stall();
      // The two speeds described here are each other's counterpart, SuperSpeed having been refused
      // above.
      const Speed otherSpeed = speed == Speed::kHigh ? Speed::kFull : Speed::kHigh;
      return Reply(data, EncodeConfiguration(other.configurations[index], otherSpeed, kDescOtherSpeedConfiguration));
    }
    case kDescBos:
      if (device.bcdUSB < 0x0300 || index != 0) return Stall();
      return Reply(data, EncodeSuperSpeedBos());
    default:
      return Stall();
  }
}

// Serves both SET_FEATURE and CLEAR_FEATURE; set tells which one it is.
Device::ControlReply Device::HandleFeatureLocked(const Setup& setup, bool set) {
  const uint8_t recipient = setup.Recipient();
  const bool super = descriptors_.speed == Speed::kSuper;
  if (recipient == kRecipientDevice) {
    if (setup.wIndex != 0 && setup.wValue != kFeatureTestMode) return Stall();
    switch (setup.wValue) {
      case kFeatureRemoteWakeup: {
        if (super) return Stall();  // SuperSpeed wakes functions, not devices
        const ConfigurationSpec* configuration = descriptors_.device.FindConfiguration(configuration_);
        // Bit 5 of the attributes says the configuration supports remote wakeup. Without it, or
        // without a configuration, the feature can be neither set nor cleared.
        if (configuration == nullptr || (configuration->attributes & 0x20) == 0) return Stall();
        remoteWakeup_ = set;
        return Ack();
      }
      case kFeatureU1Enable:
      case kFeatureU2Enable:
      case kFeatureLtmEnable:
        // These features exist only on a configured SuperSpeed device. The conditional expression
        // below yields the flag itself, so the assignment writes to whichever one wValue names.
        if (!super || !IsConfiguredLocked()) return Stall();
        (setup.wValue == kFeatureU1Enable ? u1Enabled_ : setup.wValue == kFeatureU2Enable ? u2Enabled_ : ltmEnabled_) =
            set;
        return Ack();
      default:
        return Stall();  // test modes are not offered
    }
  }
  if (recipient == kRecipientInterface) {
    // The request is checked and acknowledged, but no function suspend state is kept.
    if (!super || setup.wValue != kFeatureFunctionSuspend || !IsConfiguredLocked()) return Stall();
    if (alternates_.count(setup.wIndex & 0xFF) == 0) return Stall();
    return Ack();
  }
  if (recipient != kRecipientEndpoint || setup.wValue != kFeatureEndpointHalt) return Stall();
  const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex);
  if (setup.wIndex > 0xFF) return Stall();
  if ((endpoint & 0x7F) == 0) return Ack();  // the default pipe has no halt to keep
  auto found = endpoints_.find(endpoint);
  if (found == endpoints_.end()) return Stall();
  if (set) {
    // Goes through the helper so that transfers already waiting meet the new halt at once.
    HaltEndpointLocked(endpoint);
  } else if (OnClearHaltLocked(endpoint)) {
    found->second->halted = false;
    ServiceEndpointLocked(endpoint);
  }
  return Ack();
}

// An unknown value is refused with the old configuration intact. Value 0 is always accepted and
// leaves the configured state. Choosing the current value again still restarts all endpoints and
// puts each interface back to alternate 0.
bool Device::SetConfigurationLocked(uint8_t value) {
  if (value != 0 && descriptors_.device.FindConfiguration(value) == nullptr) return false;
  configuration_ = value;
  alternates_.clear();
  if (const ConfigurationSpec* configuration = descriptors_.device.FindConfiguration(value)) {
    for (const InterfaceSpec& interface : configuration->interfaces) alternates_[interface.number] = 0;
  }
  // configuration_ and alternates_ must already hold the new values, because the endpoints are
  // built from them.
  RebuildEndpointsLocked(std::nullopt);
  OnConfigurationLocked(value);
  return true;
}

// Called with an interface number after SET_INTERFACE and with no value after SET_CONFIGURATION.
// Injected faults are kept by endpoint address outside EndpointState, so they still apply to the
// endpoint that replaces the old one.
void Device::RebuildEndpointsLocked(std::optional<uint8_t> changedInterface) {
  // Endpoints of the changed interface (or all) end their transfers and
  // start over: halt cleared, toggles reset.
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    if (!changedInterface || it->second->interface == *changedInterface) {
      AbortQueueLocked(it->second->queue, Status::kAborted);
      it = endpoints_.erase(it);
    } else {
      ++it;
    }
  }
  const ConfigurationSpec* configuration = descriptors_.device.FindConfiguration(configuration_);
  if (configuration == nullptr) return;
  for (const InterfaceSpec& interface : configuration->interfaces) {
    if (changedInterface && interface.number != *changedInterface) continue;
    const uint8_t alternate = alternates_[interface.number];
    for (const AlternateSpec& setting : interface.alternates) {
      if (setting.alternate != alternate) continue;
      for (const EndpointSpec& endpoint : setting.endpoints) {
        auto state = std::make_unique<EndpointState>();
        state->spec = endpoint;
        state->interface = interface.number;
        endpoints_[endpoint.address] = std::move(state);
      }
    }
  }
}

// --- Device: bulk and interrupt ---------------------------------------------

Status Device::SubmitTransfer(uint32_t generation, uint8_t endpoint, void* data, uint32_t length,
                              Completion completion, bool direct) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsCurrentLocked(generation)) return Status::kNoDevice;
  if (suspended_) return Status::kNotResponding;
  auto found = endpoints_.find(endpoint);
  if (found == endpoints_.end()) return Status::kBadArgument;
  EndpointState& state = *found->second;
  const uint8_t type = state.spec.Type();
  if (type != kEndpointBulk && type != kEndpointInterrupt) return Status::kBadArgument;
  // A transfer of zero length needs no buffer.
  if (length > 0 && data == nullptr) return Status::kBadArgument;
  // After a stall the host pipe takes nothing more until ClearHostHalt, even if the device has
  // already cleared its own halt.
  if (state.hostHalted) return Status::kStall;
  auto pending = std::make_unique<Pending>();
  pending->id = nextId_++;
  pending->endpoint = endpoint;
  pending->data = static_cast<uint8_t*>(data);
  pending->length = length;
  pending->completion = std::move(completion);
  pending->direct = direct;
  state.queue.push_back(std::move(pending));
  // May finish the transfer before this method returns, so a direct completion can run inside the
  // submission.
  ServiceEndpointLocked(endpoint);
  return Status::kSuccess;
}

// Keeps servicing from nesting. A hook running for 0x01 may wake 0x81: the inner call only notes
// the address, and the outer loop serves it once 0x01 is done. A nested run could instead remove
// the very transfer the outer one still refers to.
void Device::ServiceEndpointLocked(uint8_t endpoint) {
  wake_.insert(endpoint);
  if (servicing_) return;  // the running loop below picks it up
  servicing_ = true;
  while (!wake_.empty()) {
    const uint8_t next = *wake_.begin();
    // Removed before it is served, so that a wake for the same endpoint raised meanwhile is kept
    // and leads to another round.
    wake_.erase(wake_.begin());
    ServiceOneLocked(next);
  }
  servicing_ = false;
}

// Works through the queue from the front until it is empty or the first transfer cannot go on. An
// injected failure comes first, then a hold, then the halt, and last the device's hook.
void Device::ServiceOneLocked(uint8_t endpoint) {
  auto found = endpoints_.find(endpoint);
  if (found == endpoints_.end()) return;
  EndpointState& state = *found->second;
  const uint8_t type = state.spec.Type();
  // Isochronous transfers are run by the clock in ProcessIsochDueLocked, not by waking.
  if (type == kEndpointIsochronous || type == kEndpointControl) return;
  while (!state.queue.empty()) {
    Faults* faults = FindFaultsLocked(endpoint);
    if (faults != nullptr && !faults->failNext.empty()) {
      const Status status = faults->failNext.front();
      faults->failNext.pop_front();
      std::unique_ptr<Pending> pending = std::move(state.queue.front());
      state.queue.pop_front();
      pending->done = 0;
      CompleteLocked(std::move(pending), status);
      continue;
    }
    // Tested before the halt, so a stall on a held endpoint stays hidden from the host until the
    // release.
    if (faults != nullptr && faults->hold) return;
    if (state.halted) {
      // The device answers STALL; the host pipe halts and gives up on the
      // transfers queued behind it.
      state.hostHalted = true;
      AbortQueueLocked(state.queue, Status::kStall);
      return;
    }
    Pending& pending = *state.queue.front();
    // Only the part not yet moved is offered. A 512-byte transfer with 64 bytes done gives the
    // hook 448 bytes, starting at offset 64.
    std::span<uint8_t> room(pending.data + pending.done, pending.length - pending.done);
    if (state.spec.IsIn()) {
      const InReply reply = OnInLocked(state.spec, room);
      pending.done += std::min<uint32_t>(reply.bytes, static_cast<uint32_t>(room.size()));
      if (reply.stall) {
        // The transfer stays at the front; the next round takes the halt branch, which ends it
        // with kStall and the bytes moved so far, along with those queued behind it.
        state.halted = true;
        continue;
      }
      // ended finishes a transfer that is not full, as a short packet does. Without it a partly
      // filled transfer stays queued for more data. A transfer of length zero finishes after its
      // first call.
      if (reply.overrun || reply.ended || pending.done == pending.length) {
        std::unique_ptr<Pending> finished = std::move(state.queue.front());
        state.queue.pop_front();
        CompleteLocked(std::move(finished), reply.overrun ? Status::kOverrun : Status::kSuccess);
        continue;
      }
      return;  // nothing more ready: the transfer waits
    }
    const OutReply reply = OnOutLocked(state.spec, room);
    pending.done += std::min<uint32_t>(reply.accepted, static_cast<uint32_t>(room.size()));
    if (reply.stall) {
      state.halted = true;
      continue;
    }
    // wait keeps a transfer queued even when all its bytes were accepted. The hook is then called
    // again with an empty span at the next wake, and the transfer ends once it stops asking to
    // wait.
    if (!reply.wait && pending.done == pending.length) {
      std::unique_ptr<Pending> finished = std::move(state.queue.front());
      state.queue.pop_front();
      CompleteLocked(std::move(finished), Status::kSuccess);
      continue;
    }
    // Partial progress goes round again: if the hook takes 64 of 100 bytes, it is offered the
    // other 36 right away. When it takes none or asks to wait, the endpoint has to be woken later.
    if (reply.wait || reply.accepted == 0) return;
  }
}

// Ends what is queued, with the bytes moved so far reported, and leaves the halts on both sides as
// they are. For the control pipe, 0 and 0x80 mean the same queue.
Status Device::AbortEndpoint(uint32_t generation, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsCurrentLocked(generation)) return Status::kNoDevice;
  if ((endpoint & 0x7F) == 0) {
    AbortQueueLocked(control_, Status::kAborted);
    return Status::kSuccess;
  }
  auto found = endpoints_.find(endpoint);
  if (found == endpoints_.end()) return Status::kBadArgument;
  AbortQueueLocked(found->second->queue, Status::kAborted);
  return Status::kSuccess;
}

Status Device::ClearHostHalt(uint32_t generation, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsCurrentLocked(generation)) return Status::kNoDevice;
  if ((endpoint & 0x7F) == 0) {
    AbortQueueLocked(control_, Status::kAborted);
    return Status::kSuccess;
  }
  auto found = endpoints_.find(endpoint);
  if (found == endpoints_.end()) return Status::kBadArgument;
  AbortQueueLocked(found->second->queue, Status::kAborted);
  // Resets the host side alone. If the device is still halted, the next transfer is accepted and
  // then stalls again.
  found->second->hostHalted = false;
  return Status::kSuccess;
}

// --- Device: isochronous ----------------------------------------------------

Status Device::SubmitIsoch(uint32_t generation, uint8_t endpoint, void* data, std::vector<uint32_t> lengths,
                           uint64_t firstFrame, IsochCompletion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsCurrentLocked(generation)) return Status::kNoDevice;
  if (suspended_) return Status::kNotResponding;
  auto found = endpoints_.find(endpoint);
  if (found == endpoints_.end() || found->second->spec.Type() != kEndpointIsochronous) return Status::kBadArgument;
  if (lengths.empty()) return Status::kBadArgument;
  // Added up in 64 bits, so many large lengths cannot wrap round to zero and slip past the null
  // check.
  uint64_t total = 0;
  for (uint32_t length : lengths) total += length;
  if (total > 0 && data == nullptr) return Status::kBadArgument;
  // Comes after the argument checks, so an invalid call gets kBadArgument and does not use up an
  // injected refusal.
  if (Faults* faults = FindFaultsLocked(endpoint); faults != nullptr && !faults->refuseIsoch.empty()) {
    const Status status = faults->refuseIsoch.front();
    faults->refuseIsoch.pop_front();
    return status;
  }
  const uint64_t now = clock_->MicroFrame() / FrameClock::kMicroFramesPerFrame;
  // The first frame must lie after the current one and at most maxIsochLeadFrames_ ahead. At frame
  // 100 with a lead of 50, frames 101 to 150 are accepted, 100 is too old and 151 too new.
  if (firstFrame <= now) return Status::kIsoTooOld;
  if (firstFrame > now + maxIsochLeadFrames_) return Status::kIsoTooNew;
  EndpointState& state = *found->second;
  auto pending = std::make_unique<Pending>();
  pending->id = nextId_++;
  pending->endpoint = endpoint;
  pending->data = static_cast<uint8_t*>(data);
  pending->length = static_cast<uint32_t>(total);
  pending->firstMicroFrame = firstFrame * FrameClock::kMicroFramesPerFrame;
  pending->intervalMicroFrames = state.spec.IntervalMicroFrames(descriptors_.speed);
  // One interval per frame entry, the end being the first microframe after the transfer. Starting
  // at frame 100, or microframe 800, four entries at an interval of 8 end at 832.
  pending->endMicroFrame = pending->firstMicroFrame + lengths.size() * pending->intervalMicroFrames;
  pending->lengths = std::move(lengths);
  pending->isochCompletion = std::move(completion);
  // Copied out because pending has been moved into the queue by the time the timer is set.
  const uint64_t end = pending->endMicroFrame;
  state.queue.push_back(std::move(pending));
  if (clock_->GetMode() == FrameClock::Mode::kRealTime) {
    std::weak_ptr<Device> weak = weak_from_this();
    completions_->PostAt(clock_->WhenMicroFrame(end), [weak] {
      if (auto device = weak.lock()) device->ProcessIsochDue();
    });
  }
  return Status::kSuccess;
}

// The clock is read once, so all endpoints are judged against the same moment.
void Device::ProcessIsochDueLocked() {
  if (!attached_ || !clock_) return;
  const uint64_t now = clock_->MicroFrame();
  for (auto& [address, state] : endpoints_) {
    if (state->spec.Type() != kEndpointIsochronous) continue;
    auto& queue = state->queue;
    for (auto it = queue.begin(); it != queue.end();) {
      // The scan goes on past a transfer that is not due, since a later submission may have been
      // given earlier frames.
      if ((*it)->endMicroFrame > now) {
        ++it;
        continue;
      }
      // Taken off the queue before its frames run, so nothing can abort it and complete it a
      // second time.
      std::unique_ptr<Pending> pending = std::move(*it);
      it = queue.erase(it);
      RunIsochLocked(*state, *pending);
    }
  }
}

// Runs all frames of a transfer in one go after its end has passed, giving each the microframe and
// time it was scheduled for. An OUT buffer is therefore read now, not when it was submitted.
void Device::RunIsochLocked(EndpointState& state, Pending& pending) {
  std::vector<IsochFrame> frames(pending.lengths.size());
  Faults* faults = FindFaultsLocked(state.spec.address);
  Status overall = Status::kSuccess;
  if (faults != nullptr && !faults->failNext.empty()) {
    overall = faults->failNext.front();  // the transfer's own status; its frames run as usual
    faults->failNext.pop_front();
  }
  uint64_t offset = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    IsochFrame& frame = frames[i];
    const uint64_t microFrame = pending.firstMicroFrame + i * pending.intervalMicroFrames;
    frame.requested = pending.lengths[i];
    frame.timeNs = clock_->TimeOfMicroFrameNs(microFrame);
    std::span<uint8_t> room(pending.data + offset, frame.requested);
    // Advances by the requested length whatever was moved, so a short frame leaves a gap and the
    // next one still starts at its own place.
    offset += frame.requested;
    std::optional<IsochFrameResult> injected;
    if (faults != nullptr && !faults->frameResults.empty()) {
      injected = faults->frameResults.front();
      faults->frameResults.pop_front();
      // A success without a byte count injects nothing: the entry is used up and the frame runs
      // normally.
      if (injected->status == Status::kSuccess && !injected->actual) injected.reset();
    }
    if (injected) {
      frame.status = injected->status;
      // A missing count means the full request, and a count above the request is cut to it.
      const uint32_t moved = std::min(injected->actual.value_or(frame.requested), frame.requested);
      if (moved == 0) {
        frame.actual = 0;  // nothing moved: the device neither sent nor took a byte
      } else if (state.spec.IsIn()) {
        // The device may send less than the injected count allows; the frame's status stays the
        // injected one even so.
        frame.actual = std::min(OnIsochInLocked(state.spec, microFrame, room.first(moved)), moved);
      } else {
        OnIsochOutLocked(state.spec, microFrame, room.first(moved));
        frame.actual = moved;
      }
      continue;
    }
    if (state.spec.IsIn()) {
      // The hook may return more than the room it was given to signal an overrun. For a request of
      // 188 bytes, a return of 200 gives 188 with kOverrun, and 100 gives 100 with kUnderrun.
      const uint32_t sent = OnIsochInLocked(state.spec, microFrame, room);
      frame.actual = std::min(sent, frame.requested);
      frame.status = sent > frame.requested ? Status::kOverrun
                     : sent < frame.requested ? Status::kUnderrun
                                              : Status::kSuccess;
    } else {
      OnIsochOutLocked(state.spec, microFrame, room);
      frame.actual = frame.requested;
      frame.status = Status::kSuccess;
    }
  }
  // Posted rather than called, so the completion runs without mutex_ held and can submit the next
  // transfer.
  completions_->Post([completion = std::move(pending.isochCompletion), frames, overall]() mutable {
    completion(overall, frames);
  });
}

}  // namespace usbsim
