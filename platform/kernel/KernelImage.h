// The running kernel as an image: the symbols kernel extensions and the
// daemon look up, where they stand in the running kernel (file value plus
// the slide), and the kernel file on disk that the daemon reads the file
// values from.
//
// The routines behind the symbols are real: Resolve gives the routine at a
// running address, so code that computed an address from a slide calls it
// only when the address is right:
//   "_printf"                        -> int (*)(const char* format, ...)   (IOLog)
//   "_kernel_thread_start_priority"  -> kernel_thread_start_priority
//   "_apply_func_phys"               -> apply_func_phys (below)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nxkernel {

using addr64_t = uint64_t;
using vm_size_t = uint64_t;

// The kernel's private physical-memory walker: calls func(the kernel
// virtual address of the physical address, size, arg) for the memory at
// `physical` and answers func's result; non-zero when the address is not
// memory. The memory layer (IOMemoryDescriptor.cpp) defines it; without
// that layer linked, a weak stand-in answers 1 for every address.
int apply_func_phys(addr64_t physical, vm_size_t size, int (*func)(void* buffer, vm_size_t size, void* arg),
                    void* arg);

// The kernel's log: "printf" of the kernel. Lines are kept (the last
// kMaxLogLines) for tests.
int IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

class KernelImage {
 public:
  static constexpr const char* kPrintf = "_printf";
  static constexpr const char* kThreadStart = "_kernel_thread_start_priority";
  static constexpr const char* kApplyFuncPhys = "_apply_func_phys";
  // Where the kernel file lives, under the system root.
  static constexpr const char* kKernelFilePath = "/System/Library/Kernels/kernel";
  static constexpr uint64_t kPageBytes = 4096;
  static constexpr size_t kMaxLogLines = 1000;

  // Defaults of the file (unslid) values and of the slide.
  static constexpr uint64_t kDefaultTextBase = 0xffffff8000200000ull;
  static constexpr uint64_t kDefaultTextBytes = 0x0000000000c00000ull;
  static constexpr uint64_t kDefaultPrintf = 0xffffff80003a1b40ull;
  static constexpr uint64_t kDefaultThreadStart = 0xffffff80004c2d10ull;
  static constexpr uint64_t kDefaultApplyFuncPhys = 0xffffff8000512e80ull;
  static constexpr uint64_t kDefaultSlide = 0x0000000012a00000ull;

  // The slide of the running kernel (page aligned).
  static uint64_t Slide();
  // The symbol's value in the kernel file; 0 for an unknown symbol.
  static uint64_t FileValue(const std::string& symbol);
  // File value + slide; 0 for an unknown symbol.
  static uint64_t RunningAddress(const std::string& symbol);
  // The running kernel's text: [first, second).
  static std::pair<uint64_t, uint64_t> TextRange();
  // The routine at a running address, or null when no routine is there.
  static void* Resolve(uint64_t runningAddress);

  // What a written kernel file holds; tests may leave parts out.
  struct FileOptions {
    bool withLinkedit = true;     // the "__LINKEDIT" segment command
    bool withSymbolTable = true;  // the symbol-table command and its tables
    // Symbols added after the kernel's own (name, value).
    std::vector<std::pair<std::string, uint64_t>> extraSymbols;
  };
  // Writes a 64-bit Mach-O kernel file: the header (magic 0xfeedfacf), a
  // "__TEXT" and a "__LINKEDIT" segment command (25), a symbol-table command
  // (2), 16-byte nlist_64 entries and a string table holding the three
  // symbols with their file values. Written whole to a temporary file and
  // renamed; false (with *error) when it cannot be.
  static bool WriteKernelFile(const std::string& path, const FileOptions& options, std::string* error = nullptr);
  static bool WriteKernelFile(const std::string& path, std::string* error = nullptr);
  // The same at kKernelFilePath under the system root (platform/paths).
  static bool WriteKernelFileUnderRoot(std::string* error = nullptr);

  // The kernel log lines (IOLog), oldest first.
  static std::vector<std::string> LogLines();

  class Control {
   public:
    // False (nothing changes) for a slide that is not page aligned.
    static bool SetSlide(uint64_t slide);
    // False for an unknown symbol.
    static bool SetFileValue(const std::string& symbol, uint64_t value);
    // Default slide and file values; the log is emptied.
    static void Reset();
  };
};

}  // namespace nxkernel
