// Fuzzes the kernel file's symbol reader two ways.
//
// Whole file: the input's bytes are the file (a heap copy of exactly that
// size, so any read past the file is caught); the three launch routines are
// found or not without a read outside it, and a file that is no image gives
// nothing.
//
// Built image: the same bytes, read as a recipe, build a 64-bit image by the
// layout the reader documents (header, a "__LINKEDIT" segment or a near miss,
// a symbol-table command, maybe an unrelated command, the symbols and their
// string table), with symbols named from a small pool that holds the launch
// routines, near misses, an empty name, a name without its zero at the end of
// the string table and a name offset past the table; the file may then be
// cut short. What each name must look up to follows from the recipe: the
// value of its last symbol when the image is whole and has the segment, 0
// otherwise, and no image at all when even the load commands are cut.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/usb/driver/KernelSymbols.h"

namespace {

using nexalis::USB::KernelSymbols;

// Reads the recipe from the input; zeros once it runs out.
class Recipe {
 public:
  Recipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint32_t Word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return value;
  }
  uint64_t Long() { return Word() | (static_cast<uint64_t>(Word()) << 32); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The names a symbol may carry; the last two are not names in the table.
constexpr std::array<std::string_view, 6> kNames = {
    "_kernel_thread_start_priority", "_apply_func_phys", "_printf", "_printf_", "_print", ""};
constexpr size_t kUnterminated = kNames.size();      // "_printf" without its zero, ending the table
constexpr size_t kPastTable = kNames.size() + 1;     // a name offset at the table's end
constexpr std::string_view kUnterminatedText = "_printf";
constexpr size_t kPicks = kNames.size() + 2;
constexpr size_t kMaxSymbols = 8;

constexpr size_t kSegmentBytes = 72;  // a 64-bit segment command without sections
constexpr size_t kOtherCommandBytes = 24;
constexpr uint32_t kOtherCommand = 0x1b;

struct Symbol {
  size_t pick = 0;
  uint64_t value = 0;
};

void CheckBuiltImage(const uint8_t* data, size_t size) {
  Recipe recipe(data, size);
  const uint8_t flags = recipe.Byte();
  const bool segment = (flags & 1) != 0;
  const bool tableFirst = (flags & 2) != 0;
  const bool other = (flags & 4) != 0;
  const bool nearMiss = (flags & 8) != 0;
  const bool zeroAfterTable = (flags & 16) != 0;
  const bool cut = (flags & 32) != 0;
  std::vector<Symbol> symbols(recipe.Byte() % (kMaxSymbols + 1));
  for (Symbol& symbol : symbols) {
    symbol.pick = recipe.Byte() % kPicks;
    symbol.value = recipe.Long();
  }

  // Load commands.
  std::vector<size_t> order;
  if (segment) order.push_back(kSegmentBytes);
  order.insert(tableFirst ? order.begin() : order.end(), KernelSymbols::kSymbolTableCommandBytes);
  if (other) order.insert(order.begin() + 1, kOtherCommandBytes);
  size_t commandsSize = 0;
  for (size_t bytes : order) commandsSize += bytes;

  // String table: a leading zero, each pool name with its zero, then the
  // unterminated name as its last bytes.
  std::string strings(1, '\0');
  std::array<size_t, kPicks> nameOffset{};
  for (size_t i = 0; i < kNames.size(); ++i) {
    nameOffset[i] = strings.size();
    strings.append(kNames[i]);
    strings.push_back('\0');
  }
  nameOffset[kUnterminated] = strings.size();
  strings.append(kUnterminatedText);
  nameOffset[kPastTable] = strings.size();

  const size_t symbolsAt = KernelSymbols::kHeaderBytes + commandsSize;
  const size_t stringsAt = symbolsAt + symbols.size() * KernelSymbols::kSymbolEntryBytes;
  std::vector<uint8_t> image(stringsAt + strings.size() + (zeroAfterTable ? 1 : 0), 0);
  Put32(image, 0, KernelSymbols::kMagic64);
  Put32(image, 16, static_cast<uint32_t>(order.size()));
  Put32(image, 20, static_cast<uint32_t>(commandsSize));
  size_t at = KernelSymbols::kHeaderBytes;
  for (size_t bytes : order) {
    Put32(image, at + 4, static_cast<uint32_t>(bytes));
    if (bytes == kSegmentBytes) {
      Put32(image, at, KernelSymbols::kSegment64);
      const std::string_view name = nearMiss ? "__LINKEDITS" : KernelSymbols::kLinkEditSegment;
      memcpy(&image[at + 8], name.data(), name.size());
    } else if (bytes == KernelSymbols::kSymbolTableCommandBytes) {
      Put32(image, at, KernelSymbols::kSymbolTable);
      Put32(image, at + 8, static_cast<uint32_t>(symbolsAt));
      Put32(image, at + 12, static_cast<uint32_t>(symbols.size()));
      Put32(image, at + 16, static_cast<uint32_t>(stringsAt));
      Put32(image, at + 20, static_cast<uint32_t>(strings.size()));
    } else {
      Put32(image, at, kOtherCommand);
      Put32(image, at + 8, KernelSymbols::kSymbolTable);  // looks like a table's words, is not one
    }
    at += bytes;
  }
  for (size_t i = 0; i < symbols.size(); ++i) {
    const size_t entry = symbolsAt + i * KernelSymbols::kSymbolEntryBytes;
    Put32(image, entry, static_cast<uint32_t>(nameOffset[symbols[i].pick]));
    image[entry + 4] = 0x0f;  // defined in a section, external
    image[entry + 5] = 1;
    Put64(image, entry + KernelSymbols::kSymbolValueOffset, symbols[i].value);
  }
  memcpy(&image[stringsAt], strings.data(), strings.size());
  if (cut) image.resize(recipe.Word() % (image.size() + 1));

  // Exactly the file's bytes on the heap.
  const size_t length = image.size();
  std::unique_ptr<uint8_t[]> file(new uint8_t[length == 0 ? 1 : length]);
  if (length > 0) memcpy(file.get(), image.data(), length);
  const std::span<const uint8_t> bytes(file.get(), length);

  const bool isImage = length >= symbolsAt;
  const bool readable = isImage && segment && !nearMiss && length >= stringsAt + strings.size();
  auto expected = [&](size_t pick) {
    uint64_t value = 0;
    if (!readable) return value;
    for (const Symbol& symbol : symbols) {
      if (symbol.pick == pick) value = symbol.value;
    }
    return value;
  };

  if (KernelSymbols::IsImage(bytes) != isImage) std::abort();
  const auto addresses = KernelSymbols::LaunchAddressesOf(bytes);
  if (addresses.has_value() != isImage) std::abort();
  if (addresses && (addresses->threadStart != expected(0) || addresses->physicalWalk != expected(1) ||
                    addresses->print != expected(2))) {
    std::abort();
  }
  for (size_t pick = 0; pick < kNames.size(); ++pick) {
    if (KernelSymbols::Lookup(bytes, kNames[pick]) != expected(pick)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> file(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) memcpy(file.get(), data, size);
  const std::span<const uint8_t> bytes(file.get(), size);
  const auto addresses = KernelSymbols::LaunchAddressesOf(bytes);
  if (addresses.has_value() != KernelSymbols::IsImage(bytes)) std::abort();
  if (!addresses && KernelSymbols::Lookup(bytes, KernelSymbols::kPrintSymbol) != 0) std::abort();

  CheckBuiltImage(data, size);
  return 0;
}
