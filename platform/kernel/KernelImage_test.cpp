// The kernel image: running addresses from the slide, the routines behind
// them, and the kernel file read back by a small parser of its own.
#include "platform/kernel/KernelImage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/kernel/IOWorkLoop.h"
#include "tests/support/KernelTesting.h"

namespace nxkernel {
namespace {

namespace fs = std::filesystem;
using nexalis::Testing::KernelTest;

// Gives each test a temporary folder of its own. The base fixture is set up before the folder is
// made and torn down after it is removed.
class KernelImageTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "nxkernelimage.XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so afterwards the pattern holds the real
    // path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    fs::remove_all(folder_);
    KernelTest::TearDown();
  }
  fs::path folder_;
};

TEST_F(KernelImageTest, RunningAddressesAreFileValuesPlusTheSlide) {
  EXPECT_EQ(KernelImage::Slide() % KernelImage::kPageBytes, 0u);
  EXPECT_EQ(KernelImage::RunningAddress(KernelImage::kPrintf), KernelImage::kDefaultPrintf + KernelImage::Slide());
  EXPECT_EQ(KernelImage::RunningAddress("_no_such_symbol"), 0u);
  EXPECT_FALSE(KernelImage::Control::SetSlide(0x1234));  // not page aligned
  ASSERT_TRUE(KernelImage::Control::SetSlide(0x200000));
  ASSERT_TRUE(KernelImage::Control::SetFileValue(KernelImage::kThreadStart, 0xffffff8000123000ull));
  EXPECT_FALSE(KernelImage::Control::SetFileValue("_no_such_symbol", 1));
  // 0xffffff8000123000 plus the slide 0x200000. The refused slide 0x1234 must have left no trace
  // in the sum.
  EXPECT_EQ(KernelImage::RunningAddress(KernelImage::kThreadStart), 0xffffff8000323000ull);
  auto text = KernelImage::TextRange();
  EXPECT_EQ(text.first, KernelImage::kDefaultTextBase + 0x200000);
  EXPECT_LT(text.first, KernelImage::RunningAddress(KernelImage::kPrintf));
  EXPECT_LT(KernelImage::RunningAddress(KernelImage::kPrintf), text.second);
}

TEST_F(KernelImageTest, ResolveGivesTheRoutineOnlyAtItsRunningAddress) {
  // As the root service computes them: slide from printf, then the others.
  const uint64_t printfFile = KernelImage::FileValue(KernelImage::kPrintf);
  // Subtracting the file value from the running address of one symbol recovers the slide, which
  // then serves for every other symbol. This works for whatever slide is set.
  const uint64_t slide = KernelImage::RunningAddress(KernelImage::kPrintf) - printfFile;
  const uint64_t start = KernelImage::FileValue(KernelImage::kThreadStart) + slide;
  const uint64_t walker = KernelImage::FileValue(KernelImage::kApplyFuncPhys) + slide;
  EXPECT_EQ(KernelImage::Resolve(start), reinterpret_cast<void*>(&kernel_thread_start_priority));
  EXPECT_EQ(KernelImage::Resolve(walker), reinterpret_cast<void*>(&apply_func_phys));
  EXPECT_EQ(KernelImage::Resolve(KernelImage::RunningAddress(KernelImage::kPrintf)), reinterpret_cast<void*>(&IOLog));
  // A file value without the slide, or any other address, is no routine.
  EXPECT_EQ(KernelImage::Resolve(KernelImage::FileValue(KernelImage::kThreadStart)), nullptr);
  // Only the exact entry address counts; one byte further into the routine already gives null.
  EXPECT_EQ(KernelImage::Resolve(start + 1), nullptr);
  EXPECT_EQ(KernelImage::Resolve(0), nullptr);
}

TEST_F(KernelImageTest, LogKeepsTheLastLines) {
  IOLog("first %d\n", 1);
  for (size_t i = 0; i < KernelImage::kMaxLogLines; ++i) IOLog("line %zu", i);
  auto lines = KernelImage::LogLines();
  ASSERT_EQ(lines.size(), KernelImage::kMaxLogLines);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line " + std::to_string(KernelImage::kMaxLogLines - 1));
}

// The reader's side: a 64-bit Mach-O file, its "__LINKEDIT" segment and its
// symbol table; the value of the last entry of each name.
struct ParsedKernel {
  bool linkedit = false;
  bool symbolTable = false;
  std::map<std::string, uint64_t> symbols;
};

// Copies the bytes instead of casting the pointer, so the offset need not be aligned. The value
// comes out in host byte order, which fits the writer's low-byte-first output on a little-endian
// host.
uint32_t Read32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t Read64(const std::string& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Collects what it recognises and returns the result so far when the file is too short, has
// another magic or claims more command bytes than it holds; both flags then stay false.
ParsedKernel Parse(const std::string& bytes) {
  ParsedKernel parsed;
  if (bytes.size() < 32 || Read32(bytes, 0) != 0xfeedfacf) return parsed;
  const uint32_t ncmds = Read32(bytes, 16);
  const uint32_t sizeofcmds = Read32(bytes, 20);
  if (32 + static_cast<size_t>(sizeofcmds) > bytes.size()) return parsed;
  size_t at = 32;
  // The test on the position makes sure that the command and size words of the next entry lie
  // within the load commands before they are read.
  for (uint32_t i = 0; i < ncmds && at + 8 <= 32 + sizeofcmds; ++i) {
    const uint32_t cmd = Read32(bytes, at);
    const uint32_t size = Read32(bytes, at + 4);
    // The segment name starts 8 bytes into the command, after the command and size words. The
    // comparison ends at the zero padding after the name.
    if (cmd == 25 && std::strncmp(bytes.data() + at + 8, "__LINKEDIT", 16) == 0) parsed.linkedit = true;
    if (cmd == 2) {
      parsed.symbolTable = true;
      const uint32_t symoff = Read32(bytes, at + 8);
      const uint32_t nsyms = Read32(bytes, at + 12);
      const uint32_t stroff = Read32(bytes, at + 16);
      for (uint32_t s = 0; s < nsyms; ++s) {
        // With the default layout the table starts at 200, so entry 1 is at 216, with its name
        // offset there and its value 8 bytes later, at 224.
        const size_t entry = symoff + 16ull * s;
        const std::string name(bytes.c_str() + stroff + Read32(bytes, entry));
        // Assignment lets a later entry replace an earlier one of the same name, which the case
        // with an extra "_printf" depends on.
        parsed.symbols[name] = Read64(bytes, entry + 8);
      }
    }
    // A size of 0 would leave the position where it is and read the same command again on every
    // remaining round.
    if (size == 0) break;
    at += size;
  }
  return parsed;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(KernelImageTest, WrittenKernelFileHoldsTheFileValues) {
  ASSERT_TRUE(KernelImage::Control::SetFileValue(KernelImage::kApplyFuncPhys, 0xffffff8000777000ull));
  // None of these folders exist yet, so the write also has to make the whole chain of parents.
  const fs::path path = folder_ / "System/Library/Kernels/kernel";
  std::string error;
  ASSERT_TRUE(KernelImage::WriteKernelFile(path.string(), &error)) << error;
  ParsedKernel parsed = Parse(ReadAll(path));
  EXPECT_TRUE(parsed.linkedit);
  EXPECT_TRUE(parsed.symbolTable);
  EXPECT_EQ(parsed.symbols[KernelImage::kPrintf], KernelImage::FileValue(KernelImage::kPrintf));
  EXPECT_EQ(parsed.symbols[KernelImage::kThreadStart], KernelImage::FileValue(KernelImage::kThreadStart));
  EXPECT_EQ(parsed.symbols[KernelImage::kApplyFuncPhys], 0xffffff8000777000ull);
  // The temporary name must be gone after success, since it was renamed to the final path rather
  // than copied.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(KernelImageTest, KernelFileCanLeaveOutPartsAndAddSymbols) {
  struct Case {
    const char* name;
    KernelImage::FileOptions options;
    bool linkedit, symbolTable;
  };
  KernelImage::FileOptions noLinkedit;
  // Leaving out this segment also moves the tables: they then start at 32 + 72 + 24 = 128, and the
  // parser must still find them through the symbol-table command.
  noLinkedit.withLinkedit = false;
  KernelImage::FileOptions noSymbols;
  noSymbols.withSymbolTable = false;
  KernelImage::FileOptions extra;
  extra.extraSymbols = {{KernelImage::kPrintf, 0x42}};  // a later entry of the same name
  const Case cases[] = {{"no linkedit", noLinkedit, false, true},
                        {"no symbols", noSymbols, true, false},
                        {"extra", extra, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / c.name;
    ASSERT_TRUE(KernelImage::WriteKernelFile(path.string(), c.options));
    ParsedKernel parsed = Parse(ReadAll(path));
    EXPECT_EQ(parsed.linkedit, c.linkedit);
    EXPECT_EQ(parsed.symbolTable, c.symbolTable);
  }
  // The file holds "_printf" twice, first with the kernel's value and then with 0x42; the parser
  // keeps the second.
  EXPECT_EQ(Parse(ReadAll(folder_ / "extra")).symbols[KernelImage::kPrintf], 0x42u);
  std::string error;
  // Folders cannot be made under /proc, so the call fails while making the parents, before any
  // temporary file is opened, and must still fill in the error text.
  EXPECT_FALSE(KernelImage::WriteKernelFile("/proc/no/such/kernel", &error));
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace nxkernel
