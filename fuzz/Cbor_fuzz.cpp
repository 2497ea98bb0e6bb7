// Fuzz target of the CBOR decoder: any input either fails with one of the
// decoder's texts or decodes to a value whose encoding decodes to the same
// encoding again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cbor/Cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value value;
  const char* error = nullptr;
  if (!cbor::decode(data, size, value, &error)) {
    if (error == nullptr) std::abort();
    return 0;
  }
  std::vector<unsigned char> first;
  cbor::encode(value, first);
  Json::Value again;
  if (!cbor::decode(first.data(), first.size(), again, &error)) std::abort();
  std::vector<unsigned char> second;
  cbor::encode(again, second);
  if (first != second) std::abort();
  return 0;
}
