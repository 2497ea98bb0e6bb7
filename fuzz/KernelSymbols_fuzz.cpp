// Fuzzes the kernel file's symbol reader with a whole file: the header
// checks, the load-command walk, the symbol table and the names in the
// string table.
//
// Input: the file's bytes, nothing else (a heap copy of exactly that size,
// so any read past the file is caught).
// Checks: the three launch routines are found or not without a read outside
// the file; a file that is no image gives nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "daemon/usb/driver/KernelSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> file(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) memcpy(file.get(), data, size);
  const std::span<const uint8_t> bytes(file.get(), size);
  const auto addresses = nexalis::USB::KernelSymbols::LaunchAddressesOf(bytes);
  if (addresses.has_value() != nexalis::USB::KernelSymbols::IsImage(bytes)) abort();
  if (!addresses && nexalis::USB::KernelSymbols::Lookup(bytes, "_printf") != 0) abort();
  return 0;
}
