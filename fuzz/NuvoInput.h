// What the fuzz targets of the USB redirection library share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/buffer.h"

namespace nuvo::fuzzing {

// The entry step: runs one input, then empties the process-wide cache of
// freed buffers. Every buffer of the input is released by then, so the cache
// gives their vectors back and libFuzzer sees no memory kept across inputs
// (kept memory makes it re-run each input for a leak check).
template <typename One>
int RunInput(One&& one, const uint8_t* data, size_t size) {
  const int result = one(data, size);
  buffer::clearCache();
  return result;
}

// A parcel a server sent must be a well-formed answer that a client reads
// back; anything else is a finding.
inline void CheckServerAnswer(const buffer& parcel) {
  if (parcel.size() < kWunpParcelHeaderBytes) std::abort();
  if (le::load32(parcel.data() + 16) != 1) std::abort();  // a server answer
  if (le::load32(parcel.data() + 20) != parcel.size() - kParcelPrefixBytes) std::abort();
  if (!receiveWunp(parcel.data() + kParcelPrefixBytes, parcel.size() - kParcelPrefixBytes)) std::abort();
}

}  // namespace nuvo::fuzzing
