#include "common/jsontext/TextReader.h"

#include <json/reader.h>

#include <exception>
#include <memory>

#include "common/jsontext/DecodeBudget.h"

namespace nexalis::JSON {

namespace {

// The JSON library's whitespace; any other byte outside strings and comments
// is part of a token.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a number or literal token.
bool EndsScalar(char c) {
  return IsSpace(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || c == '"' ||
         c == '/';
}

// Walks the tokens of a text the way the JSON library's reader does and
// charges every item it would build to a budget: each text, array, object
// and number or literal is one item, and a text followed by ":" is a member
// name. The reader stops at its first error, so for every text it accepts,
// and for every prefix it reads before it fails, the scan counts at least
// what the reader builds.
class Scanner {
 public:
  Scanner(const char* data, size_t length) : data_(data), length_(length), budget_(length) {}

  // False with the reason when the text passes a limit.
  bool Run(std::string& reason) {
    while (pos_ < length_) {
      const char c = data_[pos_];
      if (IsSpace(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < length_ && (data_[pos_ + 1] == '*' || data_[pos_ + 1] == '/')) {
        SkipComment();
      } else if (c == ':') {
        // The text before it was a member name.
        if (pending_text_ && !budget_.AddName(pending_bytes_)) return Over(reason);
        pending_text_ = false;
        ++pos_;
      } else {
        if (!SettlePendingText()) return Over(reason);
        if (c == '"') {
          ReadText();
        } else if (c == '[' || c == '{') {
          if (++depth_ > kMaxNestingDepth) {
            reason = "nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
            return false;
          }
          if (!budget_.AddValue() || !budget_.AddContainer()) return Over(reason);
          ++pos_;
        } else if (c == ']' || c == '}') {
          if (depth_ > 0) --depth_;
          ++pos_;
        } else if (c == ',') {
          ++pos_;
        } else {
          if (!budget_.AddValue()) return Over(reason);
          ++pos_;
          while (pos_ < length_ && !EndsScalar(data_[pos_])) ++pos_;
        }
      }
    }
    return SettlePendingText() || Over(reason);
  }

 private:
  // A text not followed by ":" is a value.
  bool SettlePendingText() {
    if (!pending_text_) return true;
    pending_text_ = false;
    return budget_.AddValue() && budget_.AddText(pending_bytes_);
  }

  // From the opening quote past the closing one (or to the end); a
  // backslash escapes the byte after it.
  void ReadText() {
    const size_t begin = ++pos_;
    while (pos_ < length_ && data_[pos_] != '"') pos_ += data_[pos_] == '\\' ? 2 : 1;
    if (pos_ > length_) pos_ = length_;
    pending_bytes_ = pos_ - begin;
    pending_text_ = true;
    if (pos_ < length_) ++pos_;
  }

  // "/* ... */" or "// ..." up to a line feed or carriage return.
  void SkipComment() {
    const bool block = data_[pos_ + 1] == '*';
    pos_ += 2;
    if (block) {
      while (pos_ + 1 < length_ && !(data_[pos_] == '*' && data_[pos_ + 1] == '/')) ++pos_;
      pos_ = pos_ + 1 < length_ ? pos_ + 2 : length_;
    } else {
      while (pos_ < length_ && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
    }
  }

  bool Over(std::string& reason) const {
    if (budget_.over_items()) {
      reason = "more than " + std::to_string(budget_.max_items()) + " items";
    } else {
      reason = "values over " + std::to_string(budget_.memory_limit()) + " bytes";
    }
    return false;
  }

  const char* const data_;
  const size_t length_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool pending_text_ = false;
  uint64_t pending_bytes_ = 0;
  DecodeBudget budget_;
};

// The reader's messages on one line.
std::string OneLine(const std::string& text) {
  std::string line;
  bool space = false;
  for (char c : text) {
    if (IsSpace(c)) {
      space = !line.empty();
      continue;
    }
    if (space) line += ' ';
    space = false;
    line += c;
  }
  return line;
}

// The index of a syntax among the 16 combinations of its features.
int SyntaxIndex(const TextSyntax& syntax) {
  return (syntax.comments ? 1 : 0) | (syntax.trailing_commas ? 2 : 0) | (syntax.extra_text ? 4 : 0) |
         (syntax.byte_order_mark ? 8 : 0);
}

// The reader settings of each syntax, made once: filling a builder's
// settings costs more than reading a short text.
const Json::CharReaderBuilder& BuilderFor(const TextSyntax& syntax) {
  static const auto* builders = [] {
    auto* all = new Json::CharReaderBuilder[16];
    for (int i = 0; i < 16; ++i) {
      Json::CharReaderBuilder& builder = all[i];
      builder["collectComments"] = false;
      builder["allowComments"] = (i & 1) != 0;
      builder["allowTrailingCommas"] = (i & 2) != 0;
      builder["failIfExtra"] = (i & 4) == 0;
      builder["skipBom"] = (i & 8) != 0;
      // The scan allows kMaxNestingDepth levels of arrays and objects, and
      // the values inside the deepest: the reader counts those as one level
      // more.
      builder["stackLimit"] = kMaxNestingDepth + 1;
    }
    return all;
  }();
  return builders[SyntaxIndex(syntax)];
}

// This thread's reader of a syntax, made on first use: a reader starts every
// parse afresh, and making one reads a dozen settings, which costs about as
// much as reading a short text. A reader is not shared between threads.
Json::CharReader& ReaderFor(const TextSyntax& syntax) {
  thread_local std::unique_ptr<Json::CharReader> readers[16];
  std::unique_ptr<Json::CharReader>& reader = readers[SyntaxIndex(syntax)];
  if (!reader) reader.reset(BuilderFor(syntax).newCharReader());
  return *reader;
}

}  // namespace

bool ParseText(const char* data, size_t length, Json::Value& value, const TextSyntax& syntax, std::string* error) {
  value = Json::Value();
  if (data == nullptr) data = "";
  std::string reason;
  if (!Scanner(data, length).Run(reason)) {
    if (error != nullptr) *error = reason;
    return false;
  }
  try {
    Json::Value parsed;
    if (!ReaderFor(syntax).parse(data, data + length, &parsed, &reason)) {
      if (error != nullptr) *error = OneLine(reason);
      return false;
    }
    value.swap(parsed);
    return true;
  } catch (const std::exception& e) {
    // Not expected after the scan; out of memory, for one.
    if (error != nullptr) *error = e.what();
    value = Json::Value();
    return false;
  }
}

bool ParseText(const std::string& text, Json::Value& value, const TextSyntax& syntax, std::string* error) {
  return ParseText(text.data(), text.size(), value, syntax, error);
}

}  // namespace nexalis::JSON
