// The kernel file's symbol reader: well-formed images, the last of several
// matches, and a table of malformed files that give 0 without reading
// outside the file (the sanitizers watch every read: the bytes under test
// are a heap copy of exactly the file's size).
#include "daemon/usb/driver/KernelSymbols.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestRoot.h"
#include "usb/nuvo/LittleEndian.h"

namespace nexalis::USB {
namespace {

// A 64-bit Mach-O image: header, a "__TEXT" and (optionally) a
// "__LINKEDIT" segment command, a symbol-table command, the symbol entries
// and the string table. Offsets of the parts are kept for the cases that
// break them.
struct Image {
  // Build writes these in this order, so entry i lies at symbolsAt + 16 * i; the malformed cases
  // use that to reach one entry.
  std::vector<std::pair<std::string, uint64_t>> symbols;
  bool linkEdit = true;
  bool symbolTable = true;

  // Everything from here on is filled in by Build. A complete image has 72 + 72 + 24 = 168 bytes
  // of commands, so its symbol-table command lies at 32 + 144 = 176 and its symbols start at 200.
  std::vector<uint8_t> bytes;
  size_t commandsSize = 0;
  size_t symtabCommand = 0;  // offset of the symbol-table command
  size_t symbolsAt = 0;
  size_t stringsAt = 0;
  size_t stringBytes = 0;

  static constexpr size_t kSegmentCommandBytes = 72;

  // Starts from a zeroed header each time, so a case can clear a flag and call it again. The
  // symbol-table command is reserved early and filled last, because its offsets are known only
  // once the symbols and strings are in place.
  void Build() {
    bytes.assign(KernelSymbols::kHeaderBytes, 0);
    uint32_t commands = 0;
    auto segment = [&](const char* name) {
      const size_t at = bytes.size();
      bytes.resize(at + kSegmentCommandBytes, 0);
      nuvo::le::store32(&bytes[at], KernelSymbols::kSegment64);
      nuvo::le::store32(&bytes[at + 4], kSegmentCommandBytes);
      // Copies the name without its terminating zero; the bytes added by resize are zero already,
      // so the 16-byte field ends up padded. The name must not be longer than those 16 bytes.
      memcpy(&bytes[at + 8], name, strlen(name));
      ++commands;
    };
    segment("__TEXT");
    if (linkEdit) segment(KernelSymbols::kLinkEditSegment);
    if (symbolTable) {
      symtabCommand = bytes.size();
      bytes.resize(symtabCommand + KernelSymbols::kSymbolTableCommandBytes, 0);
      ++commands;
    }
    commandsSize = bytes.size() - KernelSymbols::kHeaderBytes;
    nuvo::le::store32(&bytes[0], KernelSymbols::kMagic64);
    nuvo::le::store32(&bytes[4], 0x01000007);  // x86-64
    nuvo::le::store32(&bytes[12], 2);          // executable
    nuvo::le::store32(&bytes[16], commands);
    nuvo::le::store32(&bytes[20], static_cast<uint32_t>(commandsSize));

    std::string strings(1, '\0');  // name offset 0 is the empty name
    symbolsAt = bytes.size();
    bytes.resize(symbolsAt + symbols.size() * KernelSymbols::kSymbolEntryBytes, 0);
    for (size_t i = 0; i < symbols.size(); ++i) {
      uint8_t* entry = &bytes[symbolsAt + i * KernelSymbols::kSymbolEntryBytes];
      // The name's offset is the length gathered so far. In KernelImage "_bcopy" gets 1, the next
      // name 1 + 7 = 8, then 38, and "_printf" 55; with its zero the table ends at 63 bytes.
      nuvo::le::store32(entry, static_cast<uint32_t>(strings.size()));
      entry[4] = 0x0f;  // defined, external
      entry[5] = 1;
      nuvo::le::store64(entry + 8, symbols[i].second);
      strings += symbols[i].first;
      strings += '\0';
    }
    stringsAt = bytes.size();
    stringBytes = strings.size();
    bytes.insert(bytes.end(), strings.begin(), strings.end());
    if (symbolTable) {
      // Looked up only now: the insert above may have moved the vector's storage, so a pointer
      // kept from the reservation could dangle.
      uint8_t* command = &bytes[symtabCommand];
      nuvo::le::store32(command, KernelSymbols::kSymbolTable);
      nuvo::le::store32(command + 4, KernelSymbols::kSymbolTableCommandBytes);
      nuvo::le::store32(command + 8, static_cast<uint32_t>(symbolsAt));
      nuvo::le::store32(command + 12, static_cast<uint32_t>(symbols.size()));
      nuvo::le::store32(command + 16, static_cast<uint32_t>(stringsAt));
      nuvo::le::store32(command + 20, static_cast<uint32_t>(stringBytes));
    }
  }
};

constexpr uint64_t kThreadStart = 0xffffff8000a1b2c0;
constexpr uint64_t kPhysicalWalk = 0xffffff8000c0ffe0;
constexpr uint64_t kPrint = 0xffffff80005d4e30;

// The order matters to the malformed cases: "_printf" is entry 3 and its name ends the string
// table, so breaking that entry or cutting the last string byte hits exactly the symbol they look
// up. The file is 200 + 64 + 63 = 327 bytes long.
Image KernelImage() {
  Image image;
  image.symbols = {{"_bcopy", 0xffffff8000100000},
                   {KernelSymbols::kThreadStartSymbol, kThreadStart},
                   {KernelSymbols::kPhysicalWalkSymbol, kPhysicalWalk},
                   {KernelSymbols::kPrintSymbol, kPrint}};
  image.Build();
  return image;
}

// The exact bytes on the heap, so a read past them is caught.
uint64_t LookupIn(const std::vector<uint8_t>& bytes, std::string_view name) {
  // An empty input gets a one-byte block while the span keeps size 0; the copy is skipped since an
  // empty vector's data pointer may be null.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  return KernelSymbols::Lookup(std::span<const uint8_t>(copy.get(), bytes.size()), name);
}

TEST(KernelSymbols, FindsTheLaunchRoutinesOfAnImage) {
  const Image image = KernelImage();
  EXPECT_TRUE(KernelSymbols::IsImage(image.bytes));
  EXPECT_EQ(LookupIn(image.bytes, KernelSymbols::kThreadStartSymbol), kThreadStart);
  EXPECT_EQ(LookupIn(image.bytes, KernelSymbols::kPhysicalWalkSymbol), kPhysicalWalk);
  EXPECT_EQ(LookupIn(image.bytes, KernelSymbols::kPrintSymbol), kPrint);
  // Whole names only: neither a prefix nor a longer name matches.
  EXPECT_EQ(LookupIn(image.bytes, "_print"), 0u);
  EXPECT_EQ(LookupIn(image.bytes, "_printf_x"), 0u);
  EXPECT_EQ(LookupIn(image.bytes, ""), 0u);

  const std::optional<KernelSymbols::LaunchAddresses> addresses = KernelSymbols::LaunchAddressesOf(image.bytes);
  ASSERT_TRUE(addresses);
  EXPECT_EQ(addresses->threadStart, kThreadStart);
  EXPECT_EQ(addresses->physicalWalk, kPhysicalWalk);
  EXPECT_EQ(addresses->print, kPrint);
  EXPECT_TRUE(addresses->Complete());
}

TEST(KernelSymbols, TheLastMatchWins) {
  Image image;
  // Both names appear twice and interleaved: stopping at the first "_printf" would give 1 instead
  // of 3. Build stores a separate string for each entry, so equal names have different offsets and
  // must be compared by text.
  image.symbols = {{"_printf", 1}, {"_other", 2}, {"_printf", 3}, {"_other", 4}};
  image.Build();
  EXPECT_EQ(LookupIn(image.bytes, "_printf"), 3u);
  EXPECT_EQ(LookupIn(image.bytes, "_other"), 4u);
}

TEST(KernelSymbols, AnImageWithoutARoutineGivesZeroForIt) {
  Image image;
  image.symbols = {{KernelSymbols::kThreadStartSymbol, kThreadStart}, {KernelSymbols::kPrintSymbol, kPrint}};
  image.Build();
  const std::optional<KernelSymbols::LaunchAddresses> addresses = KernelSymbols::LaunchAddressesOf(image.bytes);
  // A missing routine does not make the result nullopt: the image is valid, the routine's field
  // stays 0 and Complete() turns false. A caller has to check both.
  ASSERT_TRUE(addresses);
  EXPECT_EQ(addresses->threadStart, kThreadStart);
  EXPECT_EQ(addresses->physicalWalk, 0u);
  EXPECT_EQ(addresses->print, kPrint);
  EXPECT_FALSE(addresses->Complete());
}

// Each case breaks a well-formed image; `image` says whether it still counts
// as an image (header checks) and `value` what the lookup of "_printf"
// gives then.
TEST(KernelSymbols, MalformedFilesGiveZero) {
  struct Case {
    const char* what;
    std::function<void(Image&)> breakIt;
    bool image;
    uint64_t value;
  };
  auto store32 = [](Image& i, size_t at, uint32_t v) { nuvo::le::store32(&i.bytes[at], v); };
  // The cases up to the file cut inside the load commands break what the header promises, so the
  // file is no image; the later ones still pass the header checks and break only the lookup. Two
  // numbers are less obvious: a commands size of 327 needs 32 + 327 bytes of a 327-byte file, and
  // 0x10000000 entries of 16 bytes make 2^32, which would wrap to 0 in 32-bit arithmetic and slip
  // past a range check.
  const Case cases[] = {
      {"well formed", [](Image&) {}, true, kPrint},
      {"empty file", [](Image& i) { i.bytes.clear(); }, false, 0},
      {"shorter than the header", [](Image& i) { i.bytes.resize(KernelSymbols::kHeaderBytes - 1); }, false, 0},
      {"the header alone", [](Image& i) { i.bytes.resize(KernelSymbols::kHeaderBytes); }, false, 0},
      {"32-bit magic", [&](Image& i) { store32(i, 0, 0xfeedface); }, false, 0},
      {"byte-swapped magic", [&](Image& i) { store32(i, 0, 0xcffaedfe); }, false, 0},
      {"load commands past the end",
       [&](Image& i) { store32(i, 20, static_cast<uint32_t>(i.bytes.size())); }, false, 0},
      {"load commands size at its largest", [&](Image& i) { store32(i, 20, 0xffffffff); }, false, 0},
      {"file cut inside the load commands",
       [](Image& i) { i.bytes.resize(KernelSymbols::kHeaderBytes + i.commandsSize - 1); }, false, 0},
      {"no __LINKEDIT segment",
       [](Image& i) {
         // Rebuilding keeps the command count and size right, so the lookup fails for want of the
         // segment and not because of a broken header.
         i.linkEdit = false;
         i.Build();
       },
       true, 0},
      {"__LINKEDIT without its terminating zero",
       [](Image& i) { memcpy(&i.bytes[KernelSymbols::kHeaderBytes + Image::kSegmentCommandBytes + 8],
                             "__LINKEDIT______", 16); },
       true, 0},
      {"no symbol table",
       [](Image& i) {
         i.symbolTable = false;
         i.Build();
       },
       true, 0},
      {"command size 0 ends the walk before the segments",
       [&](Image& i) { store32(i, KernelSymbols::kHeaderBytes + 4, 0); }, true, 0},
      {"command larger than the commands' area",
       [&](Image& i) { store32(i, i.symtabCommand + 4, 0x1000); }, true, 0},
      {"symbol-table command too short for its fields",
       [&](Image& i) { store32(i, i.symtabCommand + 4, 16); }, true, 0},
      {"fewer commands counted than there are", [&](Image& i) { store32(i, 16, 2); }, true, 0},
      {"symbols past the end",
       [&](Image& i) { store32(i, i.symtabCommand + 8, static_cast<uint32_t>(i.bytes.size())); }, true, 0},
      {"symbol count past the end", [&](Image& i) { store32(i, i.symtabCommand + 12, 0x10000000); }, true, 0},
      {"symbol count at its largest", [&](Image& i) { store32(i, i.symtabCommand + 12, 0xffffffff); }, true, 0},
      {"string table past the end",
       [&](Image& i) { store32(i, i.symtabCommand + 16, static_cast<uint32_t>(i.bytes.size())); }, true, 0},
      {"string-table size past the end",
       [&](Image& i) { store32(i, i.symtabCommand + 20, static_cast<uint32_t>(i.stringBytes + 1)); }, true, 0},
      {"string offset at its largest", [&](Image& i) { store32(i, i.symtabCommand + 16, 0xffffffff); }, true, 0},
      {"the name's offset outside the string table",
       [&](Image& i) {
         // Entry 3 is "_printf"; 63 is the first offset outside the 63-byte table, whose last
         // valid one is 62.
         store32(i, i.symbolsAt + 3 * KernelSymbols::kSymbolEntryBytes, static_cast<uint32_t>(i.stringBytes));
       },
       true, 0},
      {"the name's offset at its largest",
       [&](Image& i) { store32(i, i.symbolsAt + 3 * KernelSymbols::kSymbolEntryBytes, 0xffffffff); }, true, 0},
      {"a string table cut before the name's zero",
       [&](Image& i) { store32(i, i.symtabCommand + 20, static_cast<uint32_t>(i.stringBytes - 1)); }, true, 0},
      {"a file that ends inside the last name",
       [&](Image& i) {
         // Drops the zero after "_printf" and shrinks the recorded size to match, so table and
         // file both end at byte 326 and the ranges agree; only the missing zero can make the name
         // not count.
         i.bytes.pop_back();
         store32(i, i.symtabCommand + 20, static_cast<uint32_t>(i.stringBytes - 1));
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image = KernelImage();
    c.breakIt(image);
    EXPECT_EQ(KernelSymbols::IsImage(image.bytes), c.image);
    EXPECT_EQ(LookupIn(image.bytes, KernelSymbols::kPrintSymbol), c.value);
    // LaunchAddressesOf depends on the header checks alone: an image whose symbols cannot be found
    // still gives a result, filled with zeros.
    EXPECT_EQ(KernelSymbols::LaunchAddressesOf(image.bytes).has_value(), c.image);
  }
}

class KernelFile : public Settings::Testing::TestRoot {};

TEST_F(KernelFile, ReadsTheFileMappedPrivately) {
  const std::filesystem::path path = root_ / "kernel";
  const Image image = KernelImage();
  // The temporary stream is closed at the end of this statement, so all bytes are in the file
  // before it is opened for reading.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.bytes.data()),
                                              static_cast<std::streamsize>(image.bytes.size()));
  const std::optional<KernelSymbols::LaunchAddresses> addresses = KernelSymbols::ReadLaunchAddresses(path);
  ASSERT_TRUE(addresses);
  EXPECT_EQ(addresses->threadStart, kThreadStart);
  EXPECT_EQ(addresses->physicalWalk, kPhysicalWalk);
  EXPECT_EQ(addresses->print, kPrint);

  // Missing, empty, a folder, and not an image: nothing.
  EXPECT_FALSE(KernelSymbols::ReadLaunchAddresses(root_ / "missing"));
  std::ofstream(root_ / "empty").close();
  EXPECT_FALSE(KernelSymbols::ReadLaunchAddresses(root_ / "empty"));
  EXPECT_FALSE(KernelSymbols::ReadLaunchAddresses(root_));
  // With 48 characters this is long enough for the 32 header bytes and has to be turned down by
  // its magic.
  std::ofstream(root_ / "text") << "not a kernel at all, but longer than a header is";
  EXPECT_FALSE(KernelSymbols::ReadLaunchAddresses(root_ / "text"));
  // A pipe with no writer is not waited on.
  ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer comes, so a plain open would hang
  // the test here instead of failing it.
  EXPECT_FALSE(KernelSymbols::ReadLaunchAddresses(root_ / "pipe"));
}

}  // namespace
}  // namespace nexalis::USB
