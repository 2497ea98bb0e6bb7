// nexalis::USB::KernelSymbols: reads symbol values out of the running
// kernel's file, a 64-bit Mach-O image, so that the driver bridge can hand
// the kernel extensions the unslid addresses of three kernel routines when
// it launches the virtual host controller.
//
// Layout read (little-endian):
//   header (32 bytes): +0 u32 magic 0xfeedfacf, +16 u32 number of load
//     commands, +20 u32 size of the load commands (they follow the header)
//   load command: +0 u32 command, +4 u32 size of the command
//   segment command 25: +8 char[16] segment name ("__LINKEDIT" needed)
//   symbol-table command 2: +8 u32 symbol offset, +12 u32 symbol count,
//     +16 u32 string offset, +20 u32 string-table size
//   symbol entry (16 bytes): +0 u32 name offset in the string table, +4 u8
//     type, +5 u8 section, +6 u16 description, +8 u64 value
//
// The file is outside input: every offset and count is checked against the
// bytes there are, and a name is read only up to the end of its string
// table. Anything out of range makes the file (or that symbol) not count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nexalis::USB {

class KernelSymbols {
 public:
  static constexpr uint32_t kMagic64 = 0xfeedfacf;
  static constexpr size_t kHeaderBytes = 32;
  static constexpr size_t kLoadCommandBytes = 8;  // command and size words
  static constexpr uint32_t kSegment64 = 25;
  static constexpr uint32_t kSymbolTable = 2;
  static constexpr size_t kSegmentNameOffset = 8;
  static constexpr size_t kSegmentNameBytes = 16;
  static constexpr size_t kSymbolTableCommandBytes = 24;
  static constexpr size_t kSymbolEntryBytes = 16;
  static constexpr size_t kSymbolValueOffset = 8;
  static constexpr const char* kLinkEditSegment = "__LINKEDIT";
  // The kernel file, under the system root.
  static constexpr const char* kKernelPath = "/System/Library/Kernels/kernel";

  // The routines the virtual host controller is launched with.
  static constexpr const char* kThreadStartSymbol = "_kernel_thread_start_priority";
  static constexpr const char* kPhysicalWalkSymbol = "_apply_func_phys";
  static constexpr const char* kPrintSymbol = "_printf";

  // Their file values; 0 for one the file does not hold.
  struct LaunchAddresses {
    uint64_t threadStart = 0;
    uint64_t physicalWalk = 0;
    uint64_t print = 0;
    // Every routine was found.
    bool Complete() const { return threadStart != 0 && physicalWalk != 0 && print != 0; }
  };

  // Whether `file` looks like a 64-bit Mach-O image: the magic, at least a
  // header, and room for its load commands.
  static bool IsImage(std::span<const uint8_t> file);
  // The value of the last symbol named `name`; 0 when the file is no image,
  // has no "__LINKEDIT" segment, no symbol table, or no such symbol.
  static uint64_t Lookup(std::span<const uint8_t> file, std::string_view name);
  // The three launch routines' values of an image; nullopt when `file` is
  // not one.
  static std::optional<LaunchAddresses> LaunchAddressesOf(std::span<const uint8_t> file);
  // The same from the file at `path` (a path of this machine), mapped
  // read-only and privately; nullopt when it cannot be read or is no image.
  static std::optional<LaunchAddresses> ReadLaunchAddresses(const std::string& path);
};

}  // namespace nexalis::USB
