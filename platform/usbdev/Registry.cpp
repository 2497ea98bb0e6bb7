/*
 * Keeps one process-wide tree of entries, linked separately in each plane, and tells notification
 * iterators when matching entries come and go. An entry is created, attached to a parent,
 * registered and at last terminated; registering and terminating push it to the iterators that
 * match, and an iterator that was read to its end has its callback queued on its port's dispatch
 * queue. The registry's mutex guards the changing state of all entries, and methods ending in
 * Locked expect the caller to hold it. Iterators and ports have mutexes of their own, taken while
 * the registry's is held, so code holding one of those must not call into the registry.
 */
#include "platform/usbdev/Registry.h"

#include <algorithm>

namespace nxplatform::usbdev {

// --- RegistryEntry ----------------------------------------------------------

RegistryEntry::RegistryEntry(Registry& registry, uint32_t id, std::vector<std::string> classes, std::string name,
                             std::string location)
    : registry_(registry), id_(id), classes_(std::move(classes)), name_(std::move(name)), location_(std::move(location)) {}

// Takes no lock, because MatchesLocked calls it with the registry's mutex held and that mutex is
// not recursive. This works as long as classes_ stays unchanged after construction.
bool RegistryEntry::ConformsTo(std::string_view className) const {
  return std::find(classes_.begin(), classes_.end(), className) != classes_.end();
}

bool RegistryEntry::IsActive() const {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  return registered_ && !terminated_;
}

IOReturn RegistryEntry::GetName(std::string& name) const {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  if ((faults_ & kFaultName) != 0) return kIOReturnNoMemory;
  // A name that is too long is cut, leaving room for a terminating zero in the platform's buffer;
  // GetPath fails instead of cutting.
  name = name_.substr(0, kMaxNameBytes - 1);
  return kIOReturnSuccess;
}

// Walks from the entry up to the root and then writes the names downwards, each with "@location"
// if it has one. In plane "P", an entry B at location 1 under A under the root gives "P:/A/B@1".
// The output is written on success only.
IOReturn RegistryEntry::GetPath(std::string_view plane, std::string& path) const {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  if ((faults_ & kFaultPath) != 0) return kIOReturnNoMemory;
  std::string text = std::string(plane) + ":";
  // The root has no parent link, so the walk below would report it as not found.
  if (this == registry_.root_.get()) {
    path = text + "/";
    return kIOReturnSuccess;
  }
  // Up to the root through the plane's parents; an entry outside the plane
  // has no path in it.
  std::vector<const RegistryEntry*> chain;
  for (const RegistryEntry* at = this;;) {
    chain.push_back(at);
    auto parent = at->parents_.find(plane);
    if (parent == at->parents_.end()) return kIOReturnNotFound;
    // Parents are held weakly, so a terminated entry loses its path once nothing else keeps one of
    // its ancestors alive.
    std::shared_ptr<RegistryEntry> up = parent->second.lock();
    if (!up) return kIOReturnNotFound;
    if (up == registry_.root_) break;
    at = up.get();
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    text += "/" + (*it)->name_;
    if (!(*it)->location_.empty()) text += "@" + (*it)->location_;
  }
  // Equality fails as well, since the terminating zero needs a byte too.
  if (text.size() >= kMaxPathBytes) return kIOReturnNoMemory;  // longer than the platform's buffer
  path = text;
  return kIOReturnSuccess;
}

IOReturn RegistryEntry::GetParent(std::string_view plane, Entry& parent) const {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  parent.reset();
  if ((faults_ & kFaultParent) != 0) return kIOReturnNoDevice;
  auto found = parents_.find(plane);
  if (found == parents_.end()) return kIOReturnNoDevice;
  parent = found->second.lock();
  return parent ? kIOReturnSuccess : kIOReturnNoDevice;
}

// An entry without children in the plane, or outside it, gives success and an empty list. The list
// is a copy, so it may be walked while the tree changes.
IOReturn RegistryEntry::GetChildren(std::string_view plane, std::vector<Entry>& children) const {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  children.clear();
  if ((faults_ & kFaultChildren) != 0) return kIOReturnNoMemory;
  auto found = children_.find(plane);
  if (found != children_.end()) children = found->second;
  return kIOReturnSuccess;
}

// Lists each child directly followed by what lies below it: B with a child C, and then D, gives B,
// C, D. The mutex is taken anew for each GetChildren, as holding it through the recursion would
// deadlock, so a change during the walk can show up in part of the result.
IOReturn RegistryEntry::GetDescendants(std::string_view plane, std::vector<Entry>& descendants) const {
  descendants.clear();
  std::vector<Entry> children;
  if (IOReturn result = GetChildren(plane, children); result != kIOReturnSuccess) return result;
  for (const Entry& child : children) {
    descendants.push_back(child);
    std::vector<Entry> below;
    // A child whose own children cannot be read stays in the list; only what lies below it is left
    // out, and the call still succeeds.
    if (child->GetDescendants(plane, below) == kIOReturnSuccess) {
      descendants.insert(descendants.end(), below.begin(), below.end());
    }
  }
  return kIOReturnSuccess;
}

std::optional<Property> RegistryEntry::GetProperty(const std::string& key) const {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  auto found = properties_.find(key);
  if (found == properties_.end()) return std::nullopt;
  return found->second;
}

std::optional<int64_t> RegistryEntry::GetNumber(const std::string& key) const {
  std::optional<Property> value = GetProperty(key);
  // A property of another type counts as absent; nothing is converted.
  if (!value || !std::holds_alternative<int64_t>(*value)) return std::nullopt;
  return std::get<int64_t>(*value);
}

std::optional<std::string> RegistryEntry::GetText(const std::string& key) const {
  std::optional<Property> value = GetProperty(key);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

IOReturn RegistryEntry::WaitQuiet(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(registry_.mutex_);
  // One condition variable serves all entries, so a waiter also wakes for others and checks its
  // own busy_ again. Terminate clears busy_, so waiting on an entry that goes away ends in
  // success.
  return registry_.quiet_.wait_for(lock, timeout, [&] { return !busy_; }) ? kIOReturnSuccess : kIOReturnTimeout;
}

void RegistryEntry::SetProperty(const std::string& key, Property value) {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  properties_[key] = std::move(value);
}

void RegistryEntry::RemoveProperty(const std::string& key) {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  properties_.erase(key);
}

void RegistryEntry::SetBusy(bool busy) {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  busy_ = busy;
  // Wakes all waiters, since those waiting for other entries share the condition and a single
  // wake-up could go to the wrong one.
  registry_.quiet_.notify_all();
}

void RegistryEntry::SetFaults(uint32_t faults) {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  faults_ = faults;
}

uint32_t RegistryEntry::GetFaults() const {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  return faults_;
}

std::shared_ptr<UsbNode> RegistryEntry::GetUsbNode() const {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  return usb_;
}

void RegistryEntry::SetUsbNode(std::shared_ptr<UsbNode> node) {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  usb_ = std::move(node);
}

// --- NotificationPort, ServiceIterator --------------------------------------

void NotificationPort::SetDispatchQueue(DispatchQueue::Ptr queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_ = std::move(queue);
}

DispatchQueue::Ptr NotificationPort::GetDispatchQueue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_;
}

// Makes a fixed list. The iterator is not entered in notifications_, so the registry adds nothing
// to it and no callback runs.
ServiceIterator::Ptr ServiceIterator::Of(std::vector<Entry> services) {
  Ptr iterator(new ServiceIterator());
  iterator->pending_.assign(services.begin(), services.end());
  return iterator;
}

Entry ServiceIterator::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) {
    // Only running dry arms the iterator. A client that stops reading early gets no callback for
    // later entries, which just pile up in pending_.
    armed_ = true;
    return nullptr;
  }
  Entry next = std::move(pending_.front());
  pending_.pop_front();
  return next;
}

// One callback covers a whole batch: if the iterator is armed and A and then B arrive, A disarms
// it and queues the callback, and B only joins the queue. Next has to return null before another
// callback can come.
void ServiceIterator::Push(const Entry& entry) {
  bool deliver = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(entry);
    deliver = armed_;
    armed_ = false;
  }
  if (deliver) Registry::Deliver(shared_from_this());
}

// --- Registry ---------------------------------------------------------------

Registry& Registry::Get() {
  static Registry* registry = new Registry();  // lives to the end of the process
  return *registry;
}

Registry::Registry() {
  root_ = Entry(new RegistryEntry(*this, nextId_++, {"IORegistryEntry"}, "Root", ""));
  // The flag is set directly and the root is not put in registered_, so it counts as active but is
  // never found by matching.
  root_->registered_ = true;
}

Entry Registry::Create(std::vector<std::string> classes, std::string name, std::string location) {
  if (classes.empty()) classes.push_back("IORegistryEntry");
  std::lock_guard<std::mutex> lock(mutex_);
  return Entry(new RegistryEntry(*this, nextId_++, std::move(classes), std::move(name), std::move(location)));
}

void Registry::Attach(const Entry& entry, const Entry& parent, std::string_view plane) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The child holds its parent weakly while the parent holds the child strongly, so the links form
  // no ownership cycle. An entry can have a different parent in each plane.
  entry->parents_[std::string(plane)] = parent;
  parent->children_[std::string(plane)].push_back(entry);
}

// Matching happens at this moment, so properties and links have to be in place before; a property
// set later brings no first-match notification. Registering twice does nothing, and a terminated
// entry cannot come back.
void Registry::Register(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry->registered_ || entry->terminated_) return;
  entry->registered_ = true;
  registered_.push_back(entry);
  NotifyLocked(false, entry);
}

// Follows the service plane only and puts an entry after everything below it, so that clients hear
// of an interface's end before that of its device.
void Registry::CollectDeepestFirstLocked(const Entry& entry, std::vector<Entry>& out) const {
  auto children = entry->children_.find(std::string_view(kServicePlane));
  if (children != entry->children_.end()) {
    for (const Entry& child : children->second) CollectDeepestFirstLocked(child, out);
  }
  out.push_back(entry);
}

void Registry::Terminate(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Collected up front, because the loop below edits the very child lists the walk goes through.
  // The references also keep the entries alive once their parents drop them.
  std::vector<Entry> doomed;
  CollectDeepestFirstLocked(entry, doomed);
  for (const Entry& gone : doomed) {
    // An entry terminated earlier is passed over, so its end is not announced twice.
    if (gone->terminated_) continue;
    gone->terminated_ = true;
    const bool wasRegistered = gone->registered_;
    registered_.erase(std::remove(registered_.begin(), registered_.end(), gone), registered_.end());
    // It leaves its parents' children; it keeps its own parent links, so its
    // path can still be read.
    for (auto& [plane, weakParent] : gone->parents_) {
      // Done for every plane the entry was attached in, although the walk that found it used the
      // service plane alone.
      if (std::shared_ptr<RegistryEntry> parent = weakParent.lock()) {
        auto siblings = parent->children_.find(plane);
        if (siblings != parent->children_.end()) {
          auto& list = siblings->second;
          list.erase(std::remove(list.begin(), list.end(), gone), list.end());
        }
      }
    }
    gone->busy_ = false;
    // Entries that were never registered leave silently, as no client was told of their arrival.
    if (wasRegistered) NotifyLocked(true, gone);
  }
  quiet_.notify_all();
}

// An empty class name matches any class. Each listed property has to be present and equal, type
// included, so the number 5 does not match the text "5"; further properties of the entry do not
// matter.
bool Registry::MatchesLocked(const RegistryEntry& entry, const Matching& matching) const {
  if (!matching.className.empty() && !entry.ConformsTo(matching.className)) return false;
  for (const auto& [key, value] : matching.properties) {
    auto found = entry.properties_.find(key);
    if (found == entry.properties_.end() || found->second != value) return false;
  }
  return true;
}

IOReturn Registry::GetMatchingServices(const Matching& matching, std::vector<Entry>& services) {
  std::lock_guard<std::mutex> lock(mutex_);
  services.clear();
  if ((faults_ & kFaultMatching) != 0) return kIOReturnNoMemory;
  // registered_ is in order of registration, and so is the result.
  for (const Entry& entry : registered_) {
    if (MatchesLocked(*entry, matching)) services.push_back(entry);
  }
  return kIOReturnSuccess;
}

IOReturn Registry::AddFirstMatchNotification(const NotificationPort::Ptr& port, Matching matching,
                                             ServiceIterator::Callback callback, ServiceIterator::Ptr& iterator) {
  return AddNotification(false, port, std::move(matching), std::move(callback), iterator);
}

IOReturn Registry::AddTerminatedNotification(const NotificationPort::Ptr& port, Matching matching,
                                             ServiceIterator::Callback callback, ServiceIterator::Ptr& iterator) {
  return AddNotification(true, port, std::move(matching), std::move(callback), iterator);
}

IOReturn Registry::AddNotification(bool terminated, const NotificationPort::Ptr& port, Matching matching,
                                   ServiceIterator::Callback callback, ServiceIterator::Ptr& iterator) {
  iterator.reset();
  if (!port || !callback) return kIOReturnBadArgument;
  // Held from the first scan until the iterator is listed, so an entry registered meanwhile is
  // neither missed nor queued twice.
  std::lock_guard<std::mutex> lock(mutex_);
  if ((faults_ & (terminated ? kFaultTerminatedNotification : kFaultFirstMatchNotification)) != 0) {
    return kIOReturnNoResources;
  }
  ServiceIterator::Ptr made(new ServiceIterator());
  made->terminated_ = terminated;
  made->matching_ = std::move(matching);
  made->port_ = port;
  made->callback_ = std::move(callback);
  // Entries already there are queued without a callback; the client reads them with Next, which
  // also arms the iterator. A termination iterator starts empty, as there is nothing past to
  // report.
  if (!terminated) {
    for (const Entry& entry : registered_) {
      if (MatchesLocked(*entry, made->matching_)) made->pending_.push_back(entry);
    }
  }
  // NotifyLocked merely skips iterators that are gone; their slots are removed here, whenever a
  // new one is added.
  notifications_.erase(std::remove_if(notifications_.begin(), notifications_.end(),
                                      [](const std::weak_ptr<ServiceIterator>& weak) { return weak.expired(); }),
                       notifications_.end());
  // Only a weak reference is kept, so a client ends its notification by dropping the iterator.
  notifications_.push_back(made);
  iterator = std::move(made);
  return kIOReturnSuccess;
}

void Registry::NotifyLocked(bool terminated, const Entry& entry) {
  for (const std::weak_ptr<ServiceIterator>& weak : notifications_) {
    ServiceIterator::Ptr iterator = weak.lock();
    if (!iterator || iterator->terminated_ != terminated) continue;
    if (MatchesLocked(*entry, iterator->matching_)) iterator->Push(entry);
  }
}

void Registry::Deliver(const ServiceIterator::Ptr& iterator) {
  // Without a queue the entry stays pending, but Push has already disarmed the iterator, so a
  // queue set afterwards brings no callback for it.
  DispatchQueue::Ptr queue = iterator->port_ ? iterator->port_->GetDispatchQueue() : nullptr;
  if (!queue) return;  // a port without a queue delivers nothing
  // Weak, so that a callback still queued does not keep a dropped iterator alive; it then does
  // nothing. The callback is queued rather than called here because NotifyLocked holds the
  // registry's mutex, which the callback may need.
  std::weak_ptr<ServiceIterator> weak = iterator;
  queue->Async([weak] {
    ServiceIterator::Ptr alive = weak.lock();
    if (alive && alive->callback_) alive->callback_(alive);
  });
}

// These faults affect matching and the adding of notifications; each entry has its own set for its
// name, path, parent and children.
void Registry::SetFaults(uint32_t faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

}  // namespace nxplatform::usbdev
