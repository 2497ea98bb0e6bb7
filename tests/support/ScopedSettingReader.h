// Test helper: installs a setting reader for its lifetime, then gives back
// the reader installed before. The trace switches are forgotten at both
// ends, so they are read through this reader and not kept afterwards.
#pragma once

#include "usb/nuvo/Log.h"

namespace nuvo {

class ScopedSettingReader {
 public:
  explicit ScopedSettingReader(SettingReader reader) : previous_(setSettingReader(reader)) {
    forgetTraceSwitches();
  }
  ~ScopedSettingReader() {
    setSettingReader(previous_);
    forgetTraceSwitches();
  }
  ScopedSettingReader(const ScopedSettingReader&) = delete;
  ScopedSettingReader& operator=(const ScopedSettingReader&) = delete;

 private:
  SettingReader previous_;
};

}  // namespace nuvo
