// Memory descriptors over the simulated physical memory: a buffer's
// physical address reaches the same bytes; an address that is not memory
// reaches nothing; preparing gives other memory a physical address for as
// long as it is prepared; a mapping keeps its memory.
#include "platform/kernel/IOMemoryDescriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace nxkernel {
namespace {

// Takes over the creating reference a factory returns, so the wrapper's destructor gives it back.
// Wrapping results that should be null as well means an object returned by surprise is still
// released.
template <class T>
OSPtr<T> Adopt(T* object) {
  return OSPtr<T>::adopt(object);
}

// Turns every test into a leak check. TearDown runs after the test body's locals are destroyed, so
// descriptors held in OSPtr have already let go of their regions; one that is still referenced
// shows up as a higher region count.
class IOMemoryDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { regionsBefore_ = PhysicalMemory::RegionCount(); }
  // Every test gives back the physical memory it took.
  void TearDown() override { EXPECT_EQ(PhysicalMemory::RegionCount(), regionsBefore_); }

 private:
  // A baseline rather than an expected zero, so regions registered before the test do not disturb
  // the comparison.
  size_t regionsBefore_ = 0;
};

// Follows one byte range through each view of it: host pointer, physical address, a second
// descriptor made from that address, a mapping of that descriptor, and the callback walker. All of
// them must end at the same host bytes.
TEST_F(IOMemoryDescriptorTest, PhysicalAddressOfABufferMapsToTheSameBytes) {
  auto buffer = Adopt(IOBufferMemoryDescriptor::withCapacity(3 * PAGE_SIZE, kIODirectionInOut, true));
  ASSERT_TRUE(buffer);
  auto* bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % PAGE_SIZE, 0u);
  EXPECT_EQ(bytes[0], 0);  // zeroed
  EXPECT_EQ(bytes[3 * PAGE_SIZE - 1], 0);

  IOByteCount segment = 0;
  // The out-parameter receives the bytes left from the offset to the end of the contiguous run:
  // all three pages at offset 0, 100 fewer at offset 100, and 0 together with address 0 at the
  // end.
  const addr64_t physical = buffer->getPhysicalSegment(0, &segment);
  ASSERT_NE(physical, 0u);
  EXPECT_EQ(segment, 3 * PAGE_SIZE);  // one contiguous segment
  EXPECT_EQ(physical % PAGE_SIZE, 0u);
  EXPECT_GE(physical, PhysicalMemory::kBase);
  EXPECT_LT(physical + segment, PhysicalMemory::kLimit);
  EXPECT_EQ(buffer->getPhysicalSegment(100, &segment), physical + 100);
  EXPECT_EQ(segment, 3 * PAGE_SIZE - 100);
  EXPECT_EQ(buffer->getPhysicalSegment(3 * PAGE_SIZE, &segment), 0u);  // past the end
  EXPECT_EQ(segment, 0u);

  // A descriptor of the second page by its physical address.
  auto second = Adopt(IOMemoryDescriptor::withPhysicalAddress(physical + PAGE_SIZE, PAGE_SIZE, kIODirectionInOut));
  ASSERT_TRUE(second);
  auto mapping = Adopt(second->map());
  ASSERT_TRUE(mapping);
  // The mapping yields the buffer's own host address, not a copy or an alias elsewhere, which is
  // why a memcpy through `bytes` is visible through `second`.
  EXPECT_EQ(mapping->getVirtualAddress(), reinterpret_cast<uintptr_t>(bytes + PAGE_SIZE));
  EXPECT_EQ(mapping->getLength(), PAGE_SIZE);
  EXPECT_EQ(mapping->getPhysicalAddress(), physical + PAGE_SIZE);
  std::memcpy(bytes + PAGE_SIZE, "hello", 5);
  // Six zeroed bytes for a five-byte read: the sixth stays zero and terminates the text for the
  // string comparison.
  char read[6] = {};
  EXPECT_EQ(second->readBytes(0, read, 5), 5u);
  EXPECT_STREQ(read, "hello");
  // Only two of the four bytes fit before the end of the one-page descriptor, so the answer is 2.
  // As `second` starts one page into the buffer, "ab" lands in the last two bytes of the buffer's
  // second page.
  EXPECT_EQ(second->writeBytes(PAGE_SIZE - 2, "abcd", 4), 2u);  // cut at the end
  EXPECT_EQ(std::memcmp(bytes + 2 * PAGE_SIZE - 2, "ab", 2), 0);
  EXPECT_EQ(second->prepare(), kIOReturnSuccess);
  EXPECT_EQ(second->complete(), kIOReturnSuccess);
  // Unmapping ends the mapping but not the object: it can still be queried, answers address 0, and
  // reports a second unmap as not open.
  EXPECT_EQ(mapping->unmap(), kIOReturnSuccess);
  EXPECT_EQ(mapping->getVirtualAddress(), 0u);
  EXPECT_EQ(mapping->unmap(), kIOReturnNotOpen);

  // The walker hands the same address to its callback.
  struct Found {
    // Starts at a value the walker is not expected to pass, so reading 0 afterwards proves that
    // the callback ran and stored its argument.
    void* address = nullptr;
    vm_size_t size = 99;
  } found;
  // Captures nothing, so it converts to a plain function pointer; the result travels through `arg`
  // instead.
  auto store = [](void* address, vm_size_t size, void* arg) {
    static_cast<Found*>(arg)->address = address;
    static_cast<Found*>(arg)->size = size;
    return 0;
  };
  // A length of zero still reaches the callback, which sees size 0 and the host address 7 bytes
  // into the buffer. The 0 returned is the callback's own answer.
  EXPECT_EQ(apply_func_phys(physical + 7, 0, store, &found), 0);
  EXPECT_EQ(found.address, bytes + 7);
  EXPECT_EQ(found.size, 0u);
}

TEST_F(IOMemoryDescriptorTest, EveryBufferComesZeroFilledAndPageAligned) {
  // Sizes on both sides of the allocator's large-block threshold; each made
  // after one of its size was written all over and given back.
  for (const vm_size_t capacity : {vm_size_t{100}, vm_size_t{PAGE_SIZE}, vm_size_t{5 * PAGE_SIZE + 7},
                                   vm_size_t{1u << 20}}) {
    SCOPED_TRACE(capacity);
    // The first round may get a fresh block; the later ones follow a buffer of equal size that was
    // filled and released, so they would catch a reused block that was not cleared.
    for (int round = 0; round < 3; ++round) {
      auto buffer = Adopt(IOBufferMemoryDescriptor::withCapacity(capacity, kIODirectionInOut));
      ASSERT_TRUE(buffer);
      auto* bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % PAGE_SIZE, 0u);
      // Covers the exact capacity, including the 7 odd bytes beyond five pages, and not just the
      // first page.
      const std::vector<uint8_t> zeros(capacity, 0);
      EXPECT_EQ(std::memcmp(bytes, zeros.data(), capacity), 0);
      // Has to come after the zero check and last in the round: the buffer is released at the
      // closing brace with its bytes still dirty.
      std::memset(bytes, 0xA5, capacity);
    }
  }
}

// A large buffer's block may be kept for the next buffer of its size; while
// it is, none of its bytes may be reached (the sanitizer sees each access).
TEST_F(IOMemoryDescriptorTest, TheBytesOfAFreedLargeBufferAreUnreachable) {
#if defined(__SANITIZE_ADDRESS__)
  // Declared outside the inner scope so the address outlives the buffer. After the release it is
  // only handed to the sanitizer's query, never dereferenced.
  uint8_t* bytes = nullptr;
  const vm_size_t capacity = 1u << 20;
  {
    auto buffer = Adopt(IOBufferMemoryDescriptor::withCapacity(capacity, kIODirectionInOut));
    ASSERT_TRUE(buffer);
    bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
    ASSERT_NE(bytes, nullptr);
    EXPECT_FALSE(__asan_address_is_poisoned(bytes));
  }
  // Probes the first, middle and last byte, so a block that was poisoned only in part would be
  // noticed.
  for (const vm_size_t at : {vm_size_t{0}, capacity / 2, capacity - 1}) {
    EXPECT_TRUE(__asan_address_is_poisoned(bytes + at)) << at;
  }
#else
  // Without the sanitizer nothing can observe poisoning, so the test is reported as skipped rather
  // than as passed.
  GTEST_SKIP() << "needs the address sanitizer";
#endif
}

TEST_F(IOMemoryDescriptorTest, AnAddressThatIsNoMemoryGivesNone) {
  // Filled in from a buffer that dies with the inner scope, leaving an address that was valid
  // once.
  addr64_t gone = 0;
  {
    auto buffer = Adopt(IOBufferMemoryDescriptor::withCapacity(PAGE_SIZE, kIODirectionInOut));
    ASSERT_TRUE(buffer);
    gone = buffer->getPhysicalSegment(0, nullptr);
    ASSERT_NE(gone, 0u);
  }
  // Free memory, memory below the base, and a range that runs past a buffer.
  auto buffer = Adopt(IOBufferMemoryDescriptor::withCapacity(PAGE_SIZE, kIODirectionInOut));
  // The new buffer may be given the address just freed. The first case below then moves 64 pages
  // further on, because `gone` itself would be live memory again.
  const addr64_t live = buffer->getPhysicalSegment(0, nullptr);
  const struct {
    const char* what;
    IOPhysicalAddress address;
    IOByteCount length;
  } cases[] = {
      {"a freed buffer's address", live == gone ? gone + 64 * PAGE_SIZE : gone, 16},
      {"below the table", 0x1000, 16},
      {"past the end of a buffer", live + PAGE_SIZE - 8, 16},
  };
  // The last case starts 8 bytes before the buffer's end and asks for 16, so half of it is real
  // memory. The whole range must lie in memory; there is no partial answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto descriptor = Adopt(IOMemoryDescriptor::withPhysicalAddress(c.address, c.length, kIODirectionIn));
    // Creation does not look the address up, so it succeeds even here. The lookup happens on map,
    // prepare and read, and each of them reports the failure in its own way: null, not found, or 0
    // bytes.
    ASSERT_TRUE(descriptor);  // a description only
    EXPECT_FALSE(Adopt(descriptor->map()));
    EXPECT_EQ(descriptor->prepare(), kIOReturnNotFound);
    uint8_t bytes[16];
    EXPECT_EQ(descriptor->readBytes(0, bytes, sizeof(bytes)), 0u);
    bool called = false;
    // The callback would return 0, so a nonzero result can only come from the walker itself; the
    // flag confirms that it refused before calling out.
    EXPECT_NE(apply_func_phys(
                  c.address, c.length,
                  [](void*, vm_size_t, void* arg) {
                    *static_cast<bool*>(arg) = true;
                    return 0;
                  },
                  &called),
              0);
    EXPECT_FALSE(called);
    EXPECT_EQ(PhysicalMemory::ToHost(c.address, c.length), nullptr);
  }
  // The address is live here, so the 1 is due to the missing callback alone.
  EXPECT_EQ(apply_func_phys(live, 1, nullptr, nullptr), 1);  // no callback
}

// Covers memory that has no physical address of its own: it gets one with the first prepare and
// loses it with the complete that balances the last one.
TEST_F(IOMemoryDescriptorTest, PreparingGivesOtherMemoryAPhysicalAddressUntilComplete) {
  // Larger than the described range, which starts 10 bytes in and is 50 long, so there are
  // neighbouring bytes on both sides to test against.
  std::vector<uint8_t> memory(100, 0x5a);
  auto descriptor = Adopt(IOMemoryDescriptor::withAddressRange(reinterpret_cast<uintptr_t>(memory.data() + 10), 50,
                                                               kIODirectionInOut | kIOMemoryMapperNone, kernel_task));
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->getLength(), 50u);
  EXPECT_EQ(descriptor->getDirection(), kIODirectionInOut);
  EXPECT_EQ(descriptor->getPhysicalSegment(0, nullptr), 0u);  // not wired yet
  // A complete without a matching prepare is refused and leaves the descriptor usable for the
  // prepares that follow.
  EXPECT_EQ(descriptor->complete(), kIOReturnNotReady);

  ASSERT_EQ(descriptor->prepare(), kIOReturnSuccess);
  ASSERT_EQ(descriptor->prepare(), kIOReturnSuccess);  // nests
  IOByteCount length = 0;
  const addr64_t physical = descriptor->getPhysicalSegment(0, &length);
  ASSERT_NE(physical, 0u);
  EXPECT_EQ(length, 50u);
  EXPECT_EQ(physical % PAGE_SIZE, reinterpret_cast<uintptr_t>(memory.data() + 10) % PAGE_SIZE);  // page offset kept
  // The two lookups are inverses over the prepared range: byte 20 of the vector is 10 past the
  // range's start, so it translates to physical + 10, while byte 5 lies before the start and gives
  // 0.
  EXPECT_EQ(PhysicalMemory::ToHost(physical), memory.data() + 10);
  EXPECT_EQ(PhysicalMemory::ToPhysical(memory.data() + 20), physical + 10);
  EXPECT_EQ(PhysicalMemory::ToPhysical(memory.data() + 5), 0u);  // outside the prepared range

  // Two prepares need two completes. After the first the address still resolves; only the second
  // takes the range out of the table.
  EXPECT_EQ(descriptor->complete(), kIOReturnSuccess);
  EXPECT_EQ(PhysicalMemory::ToHost(physical), memory.data() + 10);
  EXPECT_EQ(descriptor->complete(), kIOReturnSuccess);
  EXPECT_EQ(PhysicalMemory::ToHost(physical), nullptr);

  // Memory inside a buffer already has an address: preparing adds none.
  auto buffer = Adopt(IOBufferMemoryDescriptor::withCapacity(PAGE_SIZE, kIODirectionInOut));
  // Taken after the buffer exists, so its own region is already counted and any increase would
  // come from preparing `inner`.
  const size_t regions = PhysicalMemory::RegionCount();
  auto inner = Adopt(IOMemoryDescriptor::withAddress(buffer->getBytesNoCopy(8, 1), 1, kIODirectionInOut));
  ASSERT_EQ(inner->prepare(), kIOReturnSuccess);
  EXPECT_EQ(PhysicalMemory::RegionCount(), regions);
  EXPECT_EQ(inner->getPhysicalSegment(0, nullptr), buffer->getPhysicalSegment(8, nullptr));
  EXPECT_EQ(inner->complete(), kIOReturnSuccess);

  // Released while prepared: its range leaves the table.
  auto forgotten = Adopt(IOMemoryDescriptor::withAddress(memory.data(), 8, kIODirectionIn));
  // No complete follows on purpose; the fixture's region count does the checking. `forgotten` is
  // destroyed before `memory`, which was declared earlier, so the range is withdrawn while its
  // bytes still exist.
  ASSERT_EQ(forgotten->prepare(), kIOReturnSuccess);
}

// The mask's clear low bits set the alignment and its highest set bit the limit: 0xFFFFF000 asks
// for multiples of 0x1000 below 4 GiB, and 0xFFFF0000 for multiples of 0x10000. The last mask,
// 0xFFFFF000 >> 8 = 0x00FFFFF0, permits only addresses below 16 MiB, so creation answers null.
TEST_F(IOMemoryDescriptorTest, PhysicalMaskSetsAlignmentAndLimit) {
  auto low = Adopt(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
      kernel_task, kIODirectionInOut | kIOMemoryPhysicallyContiguous, PAGE_SIZE, 0x00000000FFFFF000ull));
  ASSERT_TRUE(low);
  const addr64_t physical = low->getPhysicalSegment(0, nullptr);
  EXPECT_NE(physical, 0u);
  EXPECT_LT(physical, 0x100000000ull);
  EXPECT_EQ(physical % PAGE_SIZE, 0u);

  auto aligned = Adopt(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIODirectionInOut, 100,
                                                                        0x00000000FFFF0000ull));
  ASSERT_TRUE(aligned);
  EXPECT_EQ(aligned->getPhysicalSegment(0, nullptr) % 0x10000, 0u);
  EXPECT_EQ(aligned->getCapacity(), 100u);
  EXPECT_EQ(aligned->getLength(), 100u);
  // The length can move freely up to the capacity of 100: 40 is taken as given, while 1000 is cut
  // to 100.
  aligned->setLength(40);
  EXPECT_EQ(aligned->getLength(), 40u);
  aligned->setLength(1000);
  EXPECT_EQ(aligned->getLength(), 100u);
  // The requested span has to fit as a whole: 90 + 20 = 110 exceeds 100 and gives null, while 90 +
  // 10 ends exactly at 100 and is accepted.
  EXPECT_EQ(aligned->getBytesNoCopy(90, 20), nullptr);
  EXPECT_NE(aligned->getBytesNoCopy(90, 10), nullptr);

  // Nothing fits below the table's base.
  EXPECT_EQ(IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIODirectionIn, PAGE_SIZE, 0xFFFFF000ull >> 8),
            nullptr);
}

// Uses raw pointers because the order of the releases is what is being tested.
TEST_F(IOMemoryDescriptorTest, AMappingKeepsItsMemory) {
  // Six bytes take in the terminating zero of "queue", so the mapped bytes can be compared as a
  // string.
  auto* buffer = IOBufferMemoryDescriptor::withBytes("queue", 6, kIODirectionInOut);
  ASSERT_NE(buffer, nullptr);
  task_t user = UserTask(4242, 501);
  IOMemoryMap* mapping = buffer->createMappingInTask(user, 0, kIOMapAnywhere);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(mapping->getAddressTask(), user);
  buffer->release();  // the mapping still holds it
  auto* bytes = reinterpret_cast<char*>(mapping->getAddress());
  EXPECT_STREQ(bytes, "queue");
  // Writes after the buffer's creating reference is gone, so the memory must still be there and
  // writable through the mapping alone.
  bytes[0] = 'Q';
  EXPECT_EQ(mapping->getMemoryDescriptor()->getLength(), 6u);
  mapping->release();  // unmaps; the memory goes with the last reference
}

TEST_F(IOMemoryDescriptorTest, MappingsOfPartsAndAtFixedAddresses) {
  auto buffer = Adopt(IOBufferMemoryDescriptor::withCapacity(2 * PAGE_SIZE, kIODirectionInOut));
  const auto base = reinterpret_cast<uintptr_t>(buffer->getBytesNoCopy());
  auto part = Adopt(buffer->createMappingInTask(kernel_task, 0, kIOMapAnywhere, PAGE_SIZE, 16));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->getAddress(), base + PAGE_SIZE);
  EXPECT_EQ(part->getLength(), 16u);
  // With the length left out, the mapping runs from the offset to the end of the buffer: two pages
  // less 100 bytes.
  auto rest = Adopt(buffer->createMappingInTask(kernel_task, 0, kIOMapAnywhere, 100));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->getLength(), 2 * PAGE_SIZE - 100);
  // Without kIOMapAnywhere the address is a demand. It can be met only where the memory already
  // is, so `base` succeeds and one page further on gives null.
  auto fixed = Adopt(buffer->createMappingInTask(kernel_task, base, kIOMapDefaultCache));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->getAddress(), base);
  EXPECT_FALSE(Adopt(buffer->createMappingInTask(kernel_task, base + PAGE_SIZE, kIOMapDefaultCache)));
  // An offset equal to the buffer's length leaves nothing to map. The next case begins inside but
  // would end at three pages of a two-page buffer; both give null.
  EXPECT_FALSE(Adopt(buffer->createMappingInTask(kernel_task, 0, kIOMapAnywhere, 2 * PAGE_SIZE)));
  EXPECT_FALSE(Adopt(buffer->createMappingInTask(kernel_task, 0, kIOMapAnywhere, PAGE_SIZE, 2 * PAGE_SIZE)));
}

TEST_F(IOMemoryDescriptorTest, AnAddressIsMappedOnlyWhileAMappingCoversIt) {
  auto buffer = Adopt(IOBufferMemoryDescriptor::withCapacity(PAGE_SIZE, kIODirectionInOut, true));
  ASSERT_TRUE(buffer);
  const auto* bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
  const addr64_t physical = buffer->getPhysicalSegment(0, nullptr);
  EXPECT_FALSE(IOMemoryMap::Control::IsMapped(bytes + 8));  // the buffer itself is no mapping
  // Mappings are counted across all descriptors, so the test compares with this starting value
  // rather than with zero.
  const size_t live = IOMemoryMap::Control::LiveCount();
  auto byte = Adopt(IOMemoryDescriptor::withPhysicalAddress(physical + 8, 1, kIODirectionInOut));
  ASSERT_TRUE(byte);
  // Held as a raw pointer so the test decides when it is unmapped and when it is released.
  IOMemoryMap* mapping = byte->map();
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live + 1);
  EXPECT_TRUE(IOMemoryMap::Control::IsMapped(bytes + 8));
  // Every byte of the queried range must be covered, so one mapped byte does not answer for two.
  EXPECT_FALSE(IOMemoryMap::Control::IsMapped(bytes + 8, 2));  // one byte was mapped
  EXPECT_FALSE(IOMemoryMap::Control::IsMapped(bytes + 9));
  EXPECT_EQ(mapping->unmap(), kIOReturnSuccess);
  EXPECT_FALSE(IOMemoryMap::Control::IsMapped(bytes + 8));
  mapping->release();
  // The same descriptor can be mapped again. This time no unmap is called, which shows that the
  // last release does it.
  mapping = byte->map();
  ASSERT_NE(mapping, nullptr);
  mapping->release();  // released: unmapped
  EXPECT_FALSE(IOMemoryMap::Control::IsMapped(bytes + 8));
  EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live);
}

// Each factory refuses with null and Register with 0, the value that stands for no physical
// address throughout. Nothing here may add a region, which the fixture checks. In the wrapping
// case ~0 - 4 is 0xFFFFFFFFFFFFFFFB, and adding 16 would come round to 0xB.
TEST_F(IOMemoryDescriptorTest, BadArgumentsMakeNoDescriptor) {
  uint8_t byte = 0;
  EXPECT_EQ(IOMemoryDescriptor::withAddressRange(0, 16, kIODirectionIn, kernel_task), nullptr);
  EXPECT_EQ(IOMemoryDescriptor::withAddress(&byte, 0, kIODirectionIn), nullptr);
  EXPECT_EQ(IOMemoryDescriptor::withPhysicalAddress(0, 16, kIODirectionIn), nullptr);
  EXPECT_EQ(IOMemoryDescriptor::withPhysicalAddress(~0ull - 4, 16, kIODirectionIn), nullptr);  // wraps
  EXPECT_EQ(IOBufferMemoryDescriptor::withCapacity(0, kIODirectionIn), nullptr);
  EXPECT_EQ(IOBufferMemoryDescriptor::withBytes(nullptr, 4, kIODirectionIn), nullptr);
  EXPECT_EQ(PhysicalMemory::Register(nullptr, 16), 0u);
  EXPECT_EQ(PhysicalMemory::Register(&byte, 0), 0u);
  EXPECT_EQ(PhysicalMemory::Register(&byte, 1, 3 * PAGE_SIZE), 0u);  // not a power of two
  EXPECT_EQ(PhysicalMemory::ToPhysical(nullptr), 0u);
}

}  // namespace
}  // namespace nxkernel
