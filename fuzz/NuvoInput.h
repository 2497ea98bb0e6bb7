// The entry step shared by the fuzz targets of the USB redirection library:
// runs one input, then empties the process-wide cache of freed buffers.
// Every buffer of the input is released by then, so the cache gives their
// vectors back and libFuzzer sees no memory kept across inputs (kept memory
// makes it re-run each input for a leak check).
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/nuvo/buffer.h"

namespace nuvo::fuzzing {

template <typename One>
int RunInput(One&& one, const uint8_t* data, size_t size) {
  const int result = one(data, size);
  buffer::clearCache();
  return result;
}

}  // namespace nuvo::fuzzing
