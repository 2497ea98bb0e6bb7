/*
 * Writes JSON values as compact text and parses texts handed over by the library, reporting each
 * failed parse as one line through SystemLog. That line goes to a replaceable sink if one is set,
 * otherwise to syslog. The sink is shared by the whole process and guarded by a mutex, so any
 * thread may report.
 */
#include "gui/bridge/NXJson.h"

#include <json/writer.h>
#include <syslog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "common/jsontext/TextReader.h"

namespace nexalis::gui::NXJson {

namespace {

constexpr const char* kFunctionName = "NXJson::fromOwnedJson";

// Strict JSON, as the platform's own parser reads it: no comments, no
// trailing commas, nothing after the value.
constexpr JSON::TextSyntax kStrict{false, false, false, false};

// The mutex stays locked while the sink runs, so a sink must not call SystemLog or replace the
// sink itself.
struct SinkState {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
};

SinkState& Sink() {
  static auto* state = new SinkState();  // used by threads that may outlive statics
  return *state;
}

const char* TypeName(Json::ValueType type) {
  switch (type) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return "number";
    case Json::stringValue:
      return "string";
    case Json::booleanValue:
      return "boolean";
    case Json::arrayValue:
      return "array";
    case Json::objectValue:
      return "object";
  }
  return "unknown";
}

}  // namespace

std::string json(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

std::optional<Json::Value> fromOwnedJson(char* text, Json::ValueType expected) {
  // Ownership is taken before the first check, so every return below frees the text. A null
  // pointer is never passed to free.
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  if (text == nullptr) {
    SystemLog(std::string(kFunctionName) + ": trying parse NULL as json.");
    return std::nullopt;
  }
  Json::Value value;
  if (!JSON::ParseText(std::string(text), value, kStrict)) {
    SystemLog(std::string("Failed to parse JSON: ") + text);
    return std::nullopt;
  }
  // The type must match exactly; an empty array or object still counts as a value.
  if (value.type() != expected) {
    SystemLog(std::string(kFunctionName) + ": invalid json type. Expected " + TypeName(expected) + ", got " +
              TypeName(value.type()) + ". Input is: " + text);
    return std::nullopt;
  }
  return value;
}

void SystemLog(const std::string& line) {
  SinkState& state = Sink();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.sink) {
    state.sink(line);
    return;
  }
  syslog(LOG_ERR, "%s", line.c_str());
}

ScopedSystemLogSink::ScopedSystemLogSink(std::function<void(const std::string&)> sink) {
  SinkState& state = Sink();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Keeps the replaced sink for the destructor, so sinks can nest if they end in reverse order.
  previous_ = std::exchange(state.sink, std::move(sink));
}

ScopedSystemLogSink::~ScopedSystemLogSink() {
  SinkState& state = Sink();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink = std::move(previous_);
}

}  // namespace nexalis::gui::NXJson
