// A log writer for fuzz targets that counts the lines logged to it.
#pragma once

#include <cstdarg>

#include "common/core/Logging.h"

namespace nexalis::fuzzing {

class CountingWriter : public Core::Logging::Writer {
 public:
  void VLog(int /*level*/, const char* /*name*/, const char* /*format*/, va_list /*args*/) override { ++lines; }
  int lines = 0;
};

}  // namespace nexalis::fuzzing
