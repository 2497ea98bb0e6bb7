/*
 * Simulates physical memory and the descriptors and mappings built on it. A process-wide table
 * pairs host buffers with ranges of physical addresses, and lookups in both directions go through
 * it under its mutex. Buffer descriptors enter the table when they are created, while other
 * virtual memory enters on the first prepare and leaves on the last complete. Mappings hold a
 * reference to their descriptor and are listed in a second locked table until they are unmapped.
 * Large freed buffers pass through a small cache, poisoned while they wait there.
 */
#include "platform/kernel/IOMemoryDescriptor.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <sanitizer/asan_interface.h>

namespace nxkernel {

namespace {

// One buffer of the physical table. Its physical pages start at `pageBase`;
// the buffer's first byte is at pageBase + its offset within its page.
struct Region {
  uint8_t* host = nullptr;
  uint64_t length = 0;
  // Equals the page base plus the offset of host within its page, so truncating it to a page gives
  // back the map key.
  IOPhysicalAddress first = 0;  // physical address of host[0]
  uint64_t span = 0;            // bytes of whole pages
};

// Regions never overlap, because Register places each one in a gap. The map's order by page base
// is what both the placement and the physical lookup rely on.
struct Table {
  std::mutex mutex;
  std::map<IOPhysicalAddress, Region> regions;  // by page base

  // The region holding [physical, physical + length), or null.
  const Region* FindPhysicalLocked(IOPhysicalAddress physical, uint64_t length) const {
    // Stepping back from the first region above the address gives the only one that can hold it.
    auto next = regions.upper_bound(physical);
    if (next == regions.begin()) return nullptr;
    const Region& region = std::prev(next)->second;
    if (physical < region.first || physical - region.first >= region.length) return nullptr;
    // Comparing with the bytes left avoids an overflow in physical + length. With first 0x10000010
    // and length 0x20, a query at 0x10000020 has 0x10 bytes left, so a length of 0x11 is refused.
    if (length > region.length - (physical - region.first)) return nullptr;
    return &region;
  }
};

Table& Memory() {
  static Table* table = new Table();  // lives to the end of the process
  return *table;
}

// The live mappings: start address and length of each, by mapping.
struct Mappings {
  // Guards the live list only. Each mapping's own fields have their own mutex, and unmap takes the
  // two one after the other, never nested.
  std::mutex mutex;
  std::map<const IOMemoryMap*, std::pair<uint64_t, uint64_t>> live;
};

Mappings& LiveMappings() {
  static Mappings* mappings = new Mappings();  // lives to the end of the process
  return *mappings;
}

// The mask works only for a power of two: 0x1001 aligned to 0x1000 gives 0x2000.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Freed blocks of the large buffers (the queues a user client maps are a
// megabyte each), kept for the next buffer of the same size: a fresh block
// of that size costs a mapping, page faults and an unmapping every time, and
// clients that open and close often spent most of their time there. A kept
// block is poisoned, so a sanitizer still sees any access to a freed
// buffer; it is cleared when it is handed out again. Larger blocks are not
// kept: clearing them would touch pages a fresh block leaves untouched.
class BlockCache {
 public:
  // These limits apply to the whole allocation, which initBuffer makes one page larger than the
  // buffer. A 4 MB buffer therefore needs 4 MB + 4096 bytes and is not kept, while a 252 KB one
  // just reaches the minimum.
  static constexpr size_t kMinBytes = 256 * 1024;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr size_t kMaxBlocks = 8;

  static BlockCache& Get() {
    static BlockCache* cache = new BlockCache;  // outlives every buffer freed at exit
    return *cache;
  }

  // A zero-filled block of `bytes`, or null when none is kept.
  void* Take(size_t bytes) {
    void* block = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        // Only an exact size will do: a smaller block would be overrun, and a larger one would
        // come back to Keep with the wrong size, since free works it out from the capacity.
        if (it->bytes == bytes) {
          block = it->block;
          kept_.erase(it);
          break;
        }
      }
    }
    if (block == nullptr) return nullptr;
    // Unpoisoning must come before the memset, which a sanitizer would otherwise report. Both run
    // outside the lock, as the block has already left the list and belongs to this caller.
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    std::memset(block, 0, bytes);
    return block;
  }

  // Keeps the block when it is large and there is room; false when the
  // caller is to free it.
  bool Keep(void* block, size_t bytes) {
    if (bytes < kMinBytes || bytes > kMaxBytes) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() >= kMaxBlocks) return false;
    // Poisoned while the lock is held, so that Take cannot hand the block out first and have it
    // poisoned in use.
    ASAN_POISON_MEMORY_REGION(block, bytes);
    kept_.push_back({block, bytes});
    return true;
  }

 private:
  struct Kept {
    void* block;
    size_t bytes;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

}  // namespace

// ---- PhysicalMemory ---------------------------------------------------------

IOPhysicalAddress PhysicalMemory::Register(void* host, uint64_t length, uint64_t alignment,
                                           IOPhysicalAddress maxAddress) {
  if (host == nullptr || length == 0 || !std::has_single_bit(alignment)) return 0;
  alignment = std::max(alignment, PAGE_SIZE);
  const uint64_t offset = reinterpret_cast<uintptr_t>(host) & PAGE_MASK;
  // Bounding the length here keeps offset + length from wrapping in round_page.
  if (length > kLimit) return 0;
  // Whole pages are reserved, counting the offset: a host address ending in 0x800 with 0x1000
  // bytes touches two pages and gets a span of 0x2000.
  const uint64_t span = round_page(offset + length);
  // Exclusive end of the allowed range. Taking the minimum before adding 1 keeps a maxAddress of
  // all ones from wrapping to 0.
  const uint64_t end = std::min<uint64_t>(maxAddress, kLimit - 1) + 1;

  Table& table = Memory();
  std::lock_guard<std::mutex> lock(table.mutex);
  uint64_t candidate = AlignUp(kBase, alignment);
  // First fit in address order: stop at the first gap that holds the span, otherwise move past the
  // region and align again. With 0x2000 bytes taken at 0x10000000, a one-page request lands at
  // 0x10002000, or at 0x10010000 when aligned to 0x10000.
  for (const auto& [pageBase, region] : table.regions) {
    if (candidate + span <= pageBase) break;
    candidate = std::max(candidate, AlignUp(pageBase + region.span, alignment));
  }
  if (candidate + span > end || candidate + span < candidate) return 0;
  Region region;
  region.host = static_cast<uint8_t*>(host);
  region.length = length;
  region.first = candidate + offset;
  region.span = span;
  table.regions.emplace(candidate, region);
  return region.first;
}

void PhysicalMemory::Unregister(IOPhysicalAddress physical) {
  Table& table = Memory();
  std::lock_guard<std::mutex> lock(table.mutex);
  // An address anywhere inside the region finds it, not just its first byte. An address in no
  // region is ignored.
  if (const Region* region = table.FindPhysicalLocked(physical, 1)) table.regions.erase(trunc_page(region->first));
}

// The lock covers only the lookup, so the returned pointer is good only while the owner keeps the
// buffer alive and registered.
void* PhysicalMemory::ToHost(IOPhysicalAddress physical, uint64_t length) {
  Table& table = Memory();
  std::lock_guard<std::mutex> lock(table.mutex);
  const Region* region = table.FindPhysicalLocked(physical, std::max<uint64_t>(length, 1));
  return region != nullptr ? region->host + (physical - region->first) : nullptr;
}

IOPhysicalAddress PhysicalMemory::ToPhysical(const void* host, uint64_t length, uint64_t* contiguousBytes) {
  if (contiguousBytes != nullptr) *contiguousBytes = 0;
  if (host == nullptr) return 0;
  length = std::max<uint64_t>(length, 1);
  const auto* at = static_cast<const uint8_t*>(host);
  Table& table = Memory();
  std::lock_guard<std::mutex> lock(table.mutex);
  // The table is ordered by physical address, so finding a host address takes a scan of the
  // regions.
  for (const auto& [pageBase, region] : table.regions) {
    if (at < region.host || static_cast<uint64_t>(at - region.host) >= region.length) continue;
    const uint64_t offset = static_cast<uint64_t>(at - region.host);
    // The search goes on because host ranges may overlap: a short wired range can hold the first
    // byte while another region covers the full length.
    if (length > region.length - offset) continue;
    if (contiguousBytes != nullptr) *contiguousBytes = region.length - offset;
    return region.first + offset;
  }
  return 0;
}

size_t PhysicalMemory::RegionCount() {
  Table& table = Memory();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.regions.size();
}

// Answers 1 when there is no callback or the range is not within one buffer, otherwise the
// callback's own result. The callback runs after ToHost has dropped the table lock, so it may use
// PhysicalMemory itself.
int apply_func_phys(addr64_t physical, vm_size_t size, int (*func)(void* buffer, vm_size_t size, void* arg),
                    void* arg) {
  if (func == nullptr) return 1;
  void* host = PhysicalMemory::ToHost(physical, size);
  if (host == nullptr) return 1;
  return func(host, size, arg);
}

// ---- IOMemoryMap ------------------------------------------------------------

IOVirtualAddress IOMemoryMap::getVirtualAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

IOPhysicalAddress IOMemoryMap::getPhysicalAddress() const {
  // After unmap the address is 0, which ToPhysical treats as null and answers with 0.
  return PhysicalMemory::ToPhysical(reinterpret_cast<const void*>(getVirtualAddress()));
}

IOReturn IOMemoryMap::unmap() {
  IOMemoryDescriptor* descriptor = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (descriptor_ == nullptr) return kIOReturnNotOpen;
    // Taking the pointer under the lock lets just one caller release the descriptor. A second
    // unmap finds null and gets kIOReturnNotOpen.
    descriptor = std::exchange(descriptor_, nullptr);
    address_ = 0;
  }
  {
    Mappings& mappings = LiveMappings();
    std::lock_guard<std::mutex> lock(mappings.mutex);
    mappings.live.erase(this);
  }
  // Released last and with no lock held: this may be the final reference, and freeing the
  // descriptor takes the physical table's lock.
  descriptor->release();
  return kIOReturnSuccess;
}

bool IOMemoryMap::Control::IsMapped(const void* address, uint64_t length) {
  const auto start = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
  length = std::max<uint64_t>(length, 1);
  Mappings& mappings = LiveMappings();
  std::lock_guard<std::mutex> lock(mappings.mutex);
  for (const auto& [mapping, range] : mappings.live) {
    // A single mapping must cover the whole range; adjacent ones are not joined. For a mapping at
    // 0x1000 of 0x100 bytes, a query at 0x10F0 for 0x20 bytes has 0x10 left and does not match.
    if (start >= range.first && start - range.first < range.second && length <= range.second - (start - range.first)) {
      return true;
    }
  }
  return false;
}

size_t IOMemoryMap::Control::LiveCount() {
  Mappings& mappings = LiveMappings();
  std::lock_guard<std::mutex> lock(mappings.mutex);
  return mappings.live.size();
}

void IOMemoryMap::free() {
  // The result is ignored, since a mapping that was already unmapped, or never got a descriptor,
  // just answers kIOReturnNotOpen.
  unmap();
  super::free();
}

// ---- IOMemoryDescriptor -----------------------------------------------------

bool IOMemoryDescriptor::initWithHost(void* host, IOByteCount length, IOOptionBits options) {
  if (host == nullptr || length == 0 || !OSObject::init()) return false;
  kind_ = Kind::kVirtual;
  host_ = host;
  length_ = length;
  options_ = options;
  return true;
}

bool IOMemoryDescriptor::initWithPhysical(IOPhysicalAddress address, IOByteCount length, IOOptionBits options) {
  // Refusing a range that wraps keeps physical_ + offset from overflowing in later lookups.
  if (address == 0 || length == 0 || address + length < address || !OSObject::init()) return false;
  kind_ = Kind::kPhysical;
  physical_ = address;
  length_ = length;
  options_ = options;
  return true;
}

IOMemoryDescriptor* IOMemoryDescriptor::withAddressRange(mach_vm_address_t address, mach_vm_size_t length,
                                                         IOOptionBits options, task_t /*task*/) {
  // The kernel and the tasks share the process's address space.
  auto* descriptor = new IOMemoryDescriptor();
  if (!descriptor->initWithHost(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length, options)) {
    descriptor->release();
    return nullptr;
  }
  return descriptor;
}

IOMemoryDescriptor* IOMemoryDescriptor::withAddress(void* address, IOByteCount length, IODirection direction) {
  return withAddressRange(reinterpret_cast<uintptr_t>(address), length, direction, kernel_task);
}

IOMemoryDescriptor* IOMemoryDescriptor::withPhysicalAddress(IOPhysicalAddress address, IOByteCount length,
                                                            IODirection direction) {
  auto* descriptor = new IOMemoryDescriptor();
  if (!descriptor->initWithPhysical(address, length, direction)) {
    descriptor->release();
    return nullptr;
  }
  return descriptor;
}

IOReturn IOMemoryDescriptor::prepare(IODirection /*forDirection*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the outermost prepare touches the table; nested calls just count. A failure returns
  // before the count rises, so it needs no matching complete.
  if (prepared_ == 0) {
    if (kind_ == Kind::kPhysical) {
      if (PhysicalMemory::ToHost(physical_, length_) == nullptr) return kIOReturnNotFound;
    } else if (PhysicalMemory::ToPhysical(host_, length_) == 0) {
      wired_ = PhysicalMemory::Register(host_, length_);
      if (wired_ == 0) return kIOReturnNoMemory;
    }
  }
  ++prepared_;
  return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection /*forDirection*/) {
  IOPhysicalAddress unwire = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (prepared_ == 0) return kIOReturnNotReady;
    // Only the last matching complete gives the range back, and only if this descriptor registered
    // it.
    if (--prepared_ == 0) unwire = std::exchange(wired_, 0);
  }
  if (unwire != 0) PhysicalMemory::Unregister(unwire);
  return kIOReturnSuccess;
}

addr64_t IOMemoryDescriptor::getPhysicalSegment(IOByteCount offset, IOByteCount* length, IOOptionBits /*options*/) {
  if (length != nullptr) *length = 0;
  if (offset >= length_) return 0;
  // Physical memory is answered by arithmetic alone, without asking whether the range is in the
  // table.
  if (kind_ == Kind::kPhysical) {
    if (length != nullptr) *length = length_ - offset;
    return physical_ + offset;
  }
  uint64_t contiguous = 0;
  const IOPhysicalAddress physical = PhysicalMemory::ToPhysical(static_cast<uint8_t*>(host_) + offset, 1, &contiguous);
  if (physical == 0) return 0;
  // The region may extend beyond the descriptor or end before it, so the smaller count wins. For a
  // 0x3000-byte descriptor at offset 0x1000 with 0x5000 bytes left in the region, the answer is
  // 0x2000.
  if (length != nullptr) *length = std::min<uint64_t>(length_ - offset, contiguous);
  return physical;
}

void* IOMemoryDescriptor::hostRange(IOByteCount offset, IOByteCount length) const {
  // Written as a subtraction so that a huge length cannot wrap past the check.
  if (offset > length_ || length > length_ - offset) return nullptr;
  if (kind_ == Kind::kPhysical) return PhysicalMemory::ToHost(physical_ + offset, length);
  return static_cast<uint8_t*>(host_) + offset;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes, IOByteCount length) {
  if (bytes == nullptr || offset >= length_) return 0;
  // A copy that runs past the end is shortened, not refused: 20 bytes at offset 90 of a 100-byte
  // descriptor copies 10.
  length = std::min(length, length_ - offset);
  const void* host = hostRange(offset, length);
  if (host == nullptr || length == 0) return 0;
  std::memcpy(bytes, host, length);
  return length;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes, IOByteCount length) {
  if (bytes == nullptr || offset >= length_) return 0;
  length = std::min(length, length_ - offset);
  void* host = hostRange(offset, length);
  if (host == nullptr || length == 0) return 0;
  std::memcpy(host, bytes, length);
  return length;
}

IOMemoryMap* IOMemoryDescriptor::map(IOOptionBits options) {
  // Adding kIOMapAnywhere skips the address comparison, which the 0 passed here would fail.
  return createMappingInTask(kernel_task, 0, options | kIOMapAnywhere);
}

IOMemoryMap* IOMemoryDescriptor::createMappingInTask(task_t intoTask, mach_vm_address_t atAddress,
                                                     IOOptionBits options, mach_vm_size_t offset,
                                                     mach_vm_size_t length) {
  if (offset >= length_) return nullptr;
  // Length 0 means the rest: offset 0x1000 of 0x3000 bytes maps 0x2000. A given length that runs
  // past the end is refused by hostRange.
  if (length == 0) length = length_ - offset;
  void* host = hostRange(offset, length);
  if (host == nullptr) return nullptr;
  const auto address = static_cast<IOVirtualAddress>(reinterpret_cast<uintptr_t>(host));
  // Memory is never relocated, so a fixed address is accepted only when it is already the memory's
  // own.
  if ((options & kIOMapAnywhere) == 0 && atAddress != address) return nullptr;
  auto* mapping = new IOMemoryMap();
  if (!mapping->init()) {
    mapping->release();
    return nullptr;
  }
  // This reference belongs to the mapping and is balanced by the release in unmap.
  retain();
  mapping->descriptor_ = this;
  mapping->address_ = address;
  mapping->length_ = length;
  mapping->task_ = intoTask != nullptr ? intoTask : kernel_task;
  {
    Mappings& mappings = LiveMappings();
    std::lock_guard<std::mutex> lock(mappings.mutex);
    mappings.live.emplace(mapping, std::make_pair(static_cast<uint64_t>(address), static_cast<uint64_t>(length)));
  }
  return mapping;
}

void IOMemoryDescriptor::free() {
  IOPhysicalAddress unwire = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A descriptor freed while still prepared also gives up its range, whatever the count was.
    // Otherwise the table would keep pointing at memory the descriptor no longer stands for.
    unwire = std::exchange(wired_, 0);
    prepared_ = 0;
  }
  if (unwire != 0) PhysicalMemory::Unregister(unwire);
  super::free();
}

// ---- IOBufferMemoryDescriptor -------------------------------------------------

bool IOBufferMemoryDescriptor::initBuffer(IOOptionBits options, vm_size_t capacity, uint64_t alignment,
                                          IOPhysicalAddress maxAddress) {
  if (capacity == 0 || capacity > PhysicalMemory::kLimit || !std::has_single_bit(alignment)) return false;
  alignment = std::max(alignment, PAGE_SIZE);
  const uint64_t bytes = round_page(capacity);
  // Zero-filled, page-aligned (the physical range carries the alignment).
  // calloc hands out fresh pages without touching them, so a large buffer
  // costs only the pages used (a kept block of the same size comes cleared);
  // the slack around the aligned range is poisoned, so a sanitizer sees an
  // access outside it.
  void* block = BlockCache::Get().Take(bytes + PAGE_SIZE);
  if (block == nullptr) block = std::calloc(1, bytes + PAGE_SIZE);
  if (block == nullptr) return false;
  auto* start = static_cast<uint8_t*>(block);
  // The spare page leaves room to round up. For capacity 5000 and a block at 0x5010, bytes is
  // 0x2000 and the buffer runs from 0x6000 to 0x8000, leaving 0xFF0 bytes of slack before it and
  // 0x10 after.
  auto* buffer = reinterpret_cast<uint8_t*>(round_page(reinterpret_cast<uintptr_t>(start)));
  ASAN_POISON_MEMORY_REGION(start, static_cast<size_t>(buffer - start));
  ASAN_POISON_MEMORY_REGION(buffer + bytes, static_cast<size_t>(start + PAGE_SIZE - buffer));
  const IOPhysicalAddress physical = PhysicalMemory::Register(buffer, bytes, alignment, maxAddress);
  if (physical == 0) {
    // The block is freed here because block_ is not set yet, so free would not see it. Once the
    // fields below are set, free does the cleanup, even if initWithHost fails.
    std::free(block);
    return false;
  }
  block_ = block;
  buffer_ = buffer;
  physical_ = physical;
  capacity_ = capacity;
  return initWithHost(buffer, capacity, options);
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::inTaskWithOptions(task_t /*task*/, IOOptionBits options,
                                                                      vm_size_t capacity, vm_offset_t alignment) {
  auto* descriptor = new IOBufferMemoryDescriptor();
  // initBuffer accepts only powers of two, so other alignments are rounded up: 0 becomes 1 and
  // 5000 becomes 8192. It then raises anything below a page to a page.
  if (!descriptor->initBuffer(options, capacity, std::bit_ceil(std::max<uint64_t>(alignment, 1)),
                              PhysicalMemory::kLimit - 1)) {
    descriptor->release();
    return nullptr;
  }
  return descriptor;
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withCapacity(vm_size_t capacity, IODirection direction,
                                                                 bool contiguous) {
  return inTaskWithOptions(kernel_task, direction | (contiguous ? kIOMemoryPhysicallyContiguous : 0), capacity);
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withBytes(const void* bytes, vm_size_t length,
                                                              IODirection direction, bool contiguous) {
  if (bytes == nullptr) return nullptr;
  IOBufferMemoryDescriptor* descriptor = withCapacity(length, direction, contiguous);
  // The copy fits because the capacity is the same length. A length of 0 never gets here, as
  // initBuffer refuses it.
  if (descriptor != nullptr) std::memcpy(descriptor->buffer_, bytes, length);
  return descriptor;
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::inTaskWithPhysicalMask(task_t /*task*/, IOOptionBits options,
                                                                           mach_vm_size_t capacity,
                                                                           mach_vm_address_t physicalMask) {
  uint64_t alignment = PAGE_SIZE;
  IOPhysicalAddress maxAddress = PhysicalMemory::kLimit - 1;
  if (physicalMask != 0) {
    // For a mask of 0xFFFFF000 the lowest set bit is 12, giving an alignment of 4096, and the
    // highest is 31, giving a maxAddress of 0xFFFFFFFF, which Register then cuts to kLimit - 1.
    alignment = uint64_t{1} << std::countr_zero(physicalMask);
    const int top = 63 - std::countl_zero(physicalMask);
    // With bit 63 set the shift would be by 64, which is undefined, so that case is handled apart.
    maxAddress = top >= 63 ? ~uint64_t{0} : (uint64_t{1} << (top + 1)) - 1;
  }
  auto* descriptor = new IOBufferMemoryDescriptor();
  if (!descriptor->initBuffer(options, capacity, alignment, maxAddress)) {
    descriptor->release();
    return nullptr;
  }
  return descriptor;
}

void* IOBufferMemoryDescriptor::getBytesNoCopy(vm_size_t start, vm_size_t withLength) {
  if (buffer_ == nullptr || start > capacity_ || withLength > capacity_ - start) return nullptr;
  return static_cast<uint8_t*>(buffer_) + start;
}

// Changes only the descriptor's length. capacity_ must stay as allocated, because free derives the
// block's size from it.
void IOBufferMemoryDescriptor::setLength(vm_size_t length) { setDescriptorLength(std::min(length, capacity_)); }

void IOBufferMemoryDescriptor::free() {
  // The range leaves the table before the block is cached or freed, so no physical address can
  // lead to memory that has a new owner.
  if (physical_ != 0) PhysicalMemory::Unregister(physical_);
  // The size must match what initBuffer asked for, since the cache finds blocks by exact size and
  // poisons that many bytes.
  if (block_ != nullptr && !BlockCache::Get().Keep(block_, round_page(capacity_) + PAGE_SIZE)) {
    std::free(block_);
  }
  block_ = nullptr;
  buffer_ = nullptr;
  physical_ = 0;
  super::free();
}

}  // namespace nxkernel
