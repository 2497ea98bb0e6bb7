// What the fuzz targets of the message channel's commands share: how an
// input's lines become commands, and how a reply must read back.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cbor/Converter.h"
#include "common/json/FrameReader.h"

namespace nexalis::fuzzing {

inline constexpr const char* kPasswordMask = "*****";

// Calls run(first byte, second byte, text, its length) for each line of the
// input: two bytes, then text up to the next newline or the end.
template <typename Run>
void ForEachLine(const uint8_t* data, size_t size, Run&& run) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t position = 0;
  while (position + 2 <= size) {
    size_t end = position + 2;
    while (end < size && text[end] != '\n') ++end;
    run(data[position], data[position + 1], text + position + 2, end - position - 2);
    position = end + 1;
  }
}

// One command of a line, as the channel hands it on.
struct Command {
  std::string word;
  std::string tag;
  Json::Value body;
  size_t textBytes = 0;  // of the body text
};

// The selector picks a word of the table, or ('*') takes the word from the
// text up to its first space; the rest is the JSON body, which gets the word
// and a tag of the serial. False where the channel drops it (no object).
inline bool ReadCommand(uint8_t selector, const std::vector<std::string>& words, const char* text, size_t size,
                        uint64_t serial, Command& command) {
  if (selector == '*') {
    size_t space = 0;
    while (space < size && text[space] != ' ') ++space;
    command.word.assign(text, space);
    text += space;
    size -= space;
  } else {
    command.word = words[selector % words.size()];
  }
  command.textBytes = size;
  std::string error;
  if (!JSON::JsonDecoder(text, size, command.body, error) || !command.body.isObject()) return false;
  command.tag = "t" + std::to_string(serial);
  command.body["cmd"] = command.word;
  command.body["tag"] = command.tag;
  return true;
}

// No stored password leaves: absent, empty or the mask.
inline void CheckMasked(const Json::Value& auth) {
  if (!auth.isObject() || !auth.isMember("passwd")) return;
  const Json::Value& passwd = auth["passwd"];
  if (!passwd.isString() || (!passwd.asString().empty() && passwd.asString() != kPasswordMask)) std::abort();
}

// A message as a reader of the channel's frames sees it: a member name ends
// at its first zero byte, and a later member of the same name wins; an
// integer is one whatever its type in the JSON library (signed or not).
inline Json::Value AsReadBack(const Json::Value& value) {
  if (value.isArray()) {
    Json::Value result(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) result.append(AsReadBack(value[i]));
    return result;
  }
  if (value.type() == Json::intValue || value.type() == Json::uintValue) {
    return value.isUInt64() ? Json::Value(value.asUInt64()) : Json::Value(value.asInt64());
  }
  if (!value.isObject()) return value;
  Json::Value result(Json::objectValue);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    const char* zero = std::find(name, end, '\0');
    result[std::string(name, zero)] = AsReadBack(*it);
  }
  return result;
}

// The message as the channel would send it frames and reads back unchanged.
inline void CheckFrames(const Json::Value& message) {
  std::vector<unsigned char> frame;
  if (!JSON::EncodeFrame(message, frame)) std::abort();
  const JSON::FrameHeader header = JSON::ReadFrameHeader(frame.data());
  if (header.kind != JSON::FrameHeader::Kind::kBody || header.length + JSON::kFrameLengthBytes != frame.size()) {
    std::abort();
  }
  const Json::Value back = JSON::DecodeFrameBody(frame.data() + JSON::kFrameLengthBytes, header.length);
  std::string reason;
  if (AsReadBack(back) != AsReadBack(message) || !JSON::IsChannelMessage(back, reason)) std::abort();
}

}  // namespace nexalis::fuzzing
