// Memory descriptors over the kernel's simulated physical memory.
//
// The kernel runs inside an ordinary process, so "physical memory" is a
// table of host buffers, each given a range of physical addresses from a
// fixed base (page-granular, 4096-byte pages, the buffer's offset within
// its page kept). A physical address is memory only while its buffer is in
// the table: buffer descriptors put their buffers there for their
// lifetime; a descriptor over other kernel or task memory puts its range
// there while it is prepared (wired). Mapping gives the host address back:
// kernel and tasks share the process's address space, so a mapping into a
// task has the same address as in the kernel.
//
// `apply_func_phys` (declared in KernelImage.h) is the kernel's private
// walker over this table: it hands its callback the host address of a
// physical address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/kernel/KernelImage.h"
#include "platform/kernel/KernelTask.h"
#include "platform/kernel/OSObject.h"

namespace nxkernel {

using IOPhysicalAddress = uint64_t;
using IOByteCount = uint64_t;
using IOVirtualAddress = uint64_t;
using mach_vm_address_t = uint64_t;
using mach_vm_size_t = uint64_t;
using vm_offset_t = uint64_t;

constexpr uint64_t PAGE_SIZE = 4096;  // bytes
constexpr uint64_t PAGE_MASK = PAGE_SIZE - 1;
inline uint64_t round_page(uint64_t bytes) { return (bytes + PAGE_MASK) & ~PAGE_MASK; }
inline uint64_t trunc_page(uint64_t bytes) { return bytes & ~PAGE_MASK; }

// Directions and options (IOOptionBits).
enum IODirection : IOOptionBits {
  kIODirectionNone = 0x0,
  kIODirectionIn = 0x1,   // device to memory
  kIODirectionOut = 0x2,  // memory to device
  kIODirectionOutIn = kIODirectionOut | kIODirectionIn,
  kIODirectionInOut = kIODirectionIn | kIODirectionOut,
};
constexpr IOOptionBits kIODirectionMask = 0x3;
constexpr IOOptionBits kIOMemoryPhysicallyContiguous = 0x00000010;
constexpr IOOptionBits kIOMemoryKernelUserShared = 0x00000200;
constexpr IOOptionBits kIOMemoryMapperNone = 0x00800000;  // bus addresses are physical addresses
// getPhysicalSegment options: the answer is a physical (not I/O-mapped) address.
constexpr IOOptionBits kIOMemoryMapperNoneSegment = kIOMemoryMapperNone;
// Mapping options.
constexpr IOOptionBits kIOMapAnywhere = 0x00000001;
constexpr IOOptionBits kIOMapDefaultCache = 0x00000000;
constexpr IOOptionBits kIOMapInhibitCache = 0x00000100;
constexpr IOOptionBits kIOMapReadOnly = 0x00001000;

// The table of simulated physical memory. Kernel code reaches it through
// the descriptors; tests and the simulated devices use it directly.
class PhysicalMemory {
 public:
  static constexpr IOPhysicalAddress kBase = 0x0000000010000000ull;   // first physical address given
  static constexpr IOPhysicalAddress kLimit = 0x00000000f0000000ull;  // below 4 GB: 32-bit devices reach it all

  // Gives `length` bytes at `host` a range of physical addresses whose
  // first page starts at a multiple of `alignment` (a power of two of at
  // least a page) and whose end is not above `maxAddress` + 1; the address
  // of `host` keeps its offset within the page. 0 when no such range is
  // free or the arguments are bad.
  static IOPhysicalAddress Register(void* host, uint64_t length, uint64_t alignment = PAGE_SIZE,
                                    IOPhysicalAddress maxAddress = kLimit - 1);
  // Takes the range that starts at `physical` (as Register answered) out
  // of the table.
  static void Unregister(IOPhysicalAddress physical);
  // The host address of [physical, physical + length) when the whole range
  // lies in one buffer (length 0 counts as 1), else null.
  static void* ToHost(IOPhysicalAddress physical, uint64_t length = 1);
  // The physical address of [host, host + length) when the whole range lies
  // in one buffer, else 0. `contiguousBytes` (when given) is set to the
  // bytes from `host` to the end of that buffer.
  static IOPhysicalAddress ToPhysical(const void* host, uint64_t length = 1, uint64_t* contiguousBytes = nullptr);
  static size_t RegionCount();
};

class IOMemoryDescriptor;

// A mapping of a descriptor's memory into the kernel or a task. It keeps the
// descriptor (and so its memory) alive until it is unmapped or released.
class IOMemoryMap : public OSObject {
  NX_KERNEL_CLASS(IOMemoryMap, OSObject)
 public:
  IOVirtualAddress getVirtualAddress() const;
  mach_vm_address_t getAddress() const { return getVirtualAddress(); }
  mach_vm_size_t getSize() const { return length_; }
  IOByteCount getLength() const { return length_; }
  task_t getAddressTask() const { return task_; }
  IOMemoryDescriptor* getMemoryDescriptor() const { return descriptor_; }
  // The physical address at `offset` into the mapping, 0 when none.
  IOPhysicalAddress getPhysicalAddress() const;
  // After this the address is 0 and the descriptor is let go.
  IOReturn unmap();

  // The kernel's page tables, as far as mappings go: an address stays
  // mapped only while a mapping that covers it lives, so kernel code that
  // keeps using an address after releasing its mapping is caught.
  class Control {
   public:
    // Whether a live (not unmapped) mapping covers [address, address + length).
    static bool IsMapped(const void* address, uint64_t length = 1);
    static size_t LiveCount();
  };

 protected:
  void free() override;

 private:
  friend class IOMemoryDescriptor;
  mutable std::mutex mutex_;
  IOMemoryDescriptor* descriptor_ = nullptr;  // retained while mapped
  IOVirtualAddress address_ = 0;
  IOByteCount length_ = 0;
  task_t task_ = nullptr;
};

class IOMemoryDescriptor : public OSObject {
  NX_KERNEL_CLASS(IOMemoryDescriptor, OSObject)
 public:
  // Memory at a virtual address of `task` (the kernel's or a task's: the
  // same address space here). The direction is in the options' low bits.
  static IOMemoryDescriptor* withAddressRange(mach_vm_address_t address, mach_vm_size_t length, IOOptionBits options,
                                              task_t task);
  static IOMemoryDescriptor* withAddress(void* address, IOByteCount length, IODirection direction);
  // Memory at a physical address; mapping it fails unless the range is
  // memory of the table when it is mapped or prepared.
  static IOMemoryDescriptor* withPhysicalAddress(IOPhysicalAddress address, IOByteCount length, IODirection direction);

  IOByteCount getLength() const { return length_; }
  IODirection getDirection() const { return static_cast<IODirection>(options_ & kIODirectionMask); }
  IOOptionBits getTag() const { return options_; }

  // Wires the memory for I/O: virtual memory gets physical addresses until
  // the matching complete(). Calls nest. kIOReturnNotFound for physical
  // memory that is not in the table; kIOReturnNoMemory when no physical
  // range is free.
  virtual IOReturn prepare(IODirection forDirection = kIODirectionNone);
  virtual IOReturn complete(IODirection forDirection = kIODirectionNone);

  // The physical address at `offset` and, in `*length`, the bytes from
  // there that are physically contiguous (to the end of the descriptor at
  // most). 0 (and length 0) past the end or when the memory has no
  // physical address (virtual memory not prepared).
  virtual addr64_t getPhysicalSegment(IOByteCount offset, IOByteCount* length, IOOptionBits options = 0);

  // Copies between the memory and a buffer; answer the bytes copied (0 when
  // the memory is not reachable or the offset is past the end).
  IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount length);
  IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount length);

  // A mapping into the kernel (creating reference); null when the memory is
  // not reachable.
  IOMemoryMap* map(IOOptionBits options = 0);
  // A mapping into `intoTask`. With kIOMapAnywhere the address is chosen
  // (the memory's own); otherwise `atAddress` must be that address. `offset`
  // and `length` (0: to the end) select part of the memory.
  IOMemoryMap* createMappingInTask(task_t intoTask, mach_vm_address_t atAddress, IOOptionBits options,
                                   mach_vm_size_t offset = 0, mach_vm_size_t length = 0);

 protected:
  IOMemoryDescriptor() = default;
  void free() override;
  bool initWithHost(void* host, IOByteCount length, IOOptionBits options);
  bool initWithPhysical(IOPhysicalAddress address, IOByteCount length, IOOptionBits options);
  // The host address of [offset, offset + length) of the memory, or null.
  void* hostRange(IOByteCount offset, IOByteCount length) const;
  void setDescriptorLength(IOByteCount length) { length_ = length; }

 private:
  enum class Kind { kVirtual, kPhysical };
  Kind kind_ = Kind::kVirtual;
  void* host_ = nullptr;          // kVirtual
  IOPhysicalAddress physical_ = 0;  // kPhysical
  IOByteCount length_ = 0;
  IOOptionBits options_ = 0;
  mutable std::mutex mutex_;
  unsigned prepared_ = 0;
  IOPhysicalAddress wired_ = 0;  // the range this descriptor put in the table while prepared
};

// Memory a descriptor allocates and owns: zeroed, page aligned, and in the
// physical table for the descriptor's lifetime.
class IOBufferMemoryDescriptor : public IOMemoryDescriptor {
  NX_KERNEL_CLASS(IOBufferMemoryDescriptor, IOMemoryDescriptor)
 public:
  static IOBufferMemoryDescriptor* withCapacity(vm_size_t capacity, IODirection direction, bool contiguous = false);
  static IOBufferMemoryDescriptor* withBytes(const void* bytes, vm_size_t length, IODirection direction,
                                             bool contiguous = false);
  static IOBufferMemoryDescriptor* inTaskWithOptions(task_t task, IOOptionBits options, vm_size_t capacity,
                                                     vm_offset_t alignment = 1);
  // Physical addresses within `physicalMask` (all its zero bits zero): the
  // lowest set bit gives the alignment, the highest the limit.
  static IOBufferMemoryDescriptor* inTaskWithPhysicalMask(task_t task, IOOptionBits options,
                                                          mach_vm_size_t capacity, mach_vm_address_t physicalMask);

  void* getBytesNoCopy() { return buffer_; }
  void* getBytesNoCopy(vm_size_t start, vm_size_t withLength);
  vm_size_t getCapacity() const { return capacity_; }
  // The descriptor's length, up to the capacity.
  void setLength(vm_size_t length);

 protected:
  void free() override;

 private:
  bool initBuffer(IOOptionBits options, vm_size_t capacity, uint64_t alignment, IOPhysicalAddress maxAddress);
  void* block_ = nullptr;   // the allocation; buffer_ is its page-aligned part
  void* buffer_ = nullptr;
  vm_size_t capacity_ = 0;
  IOPhysicalAddress physical_ = 0;
};

}  // namespace nxkernel
