// Records what a signal delivers, for tests.
#pragma once

#include <optional>
#include <vector>

#include "gui/rx/Signal.h"

namespace nexalis::gui::Testing {

template <class T>
struct SignalRecorder {
  std::vector<T> values;
  std::optional<rx::Error> error;
  int completions = 0;

  // Subscribes; the recorder must outlive the subscription.
  rx::Disposable record(const rx::Signal<T>& signal) {
    return signal.subscribe([this](const T& value) { values.push_back(value); },
                            [this](const rx::Error& failure) { error = failure; }, [this] { ++completions; });
  }
  bool ended() const { return error.has_value() || completions > 0; }
};

}  // namespace nexalis::gui::Testing
