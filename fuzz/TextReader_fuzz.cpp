// Fuzz target of the bounded JSON text reader: no input makes it throw, and
// what it accepts is exactly what the JSON library reads from the same text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "common/jsontext/TextReader.h"

namespace {

using nexalis::JSON::TextSyntax;

// The JSON library's reader with a syntax and no depth limit of its own
// worth speaking of.
std::unique_ptr<Json::CharReaderBuilder> Builder(const TextSyntax& syntax) {
  auto builder = std::make_unique<Json::CharReaderBuilder>();
  (*builder)["collectComments"] = false;
  (*builder)["allowComments"] = syntax.comments;
  (*builder)["allowTrailingCommas"] = syntax.trailing_commas;
  (*builder)["failIfExtra"] = !syntax.extra_text;
  (*builder)["skipBom"] = syntax.byte_order_mark;
  (*builder)["stackLimit"] = 1 << 20;
  return builder;
}

// A syntax and the JSON library's reader of it, made once: a reader starts
// each parse afresh, and making one per input costs more than a short text.
struct Case {
  TextSyntax syntax;
  std::unique_ptr<Json::CharReader> reader;
};

std::vector<Case> MakeCases() {
  TextSyntax strict;
  strict.comments = false;
  strict.extra_text = false;
  std::vector<Case> cases;
  for (const TextSyntax& syntax : {TextSyntax(), TextSyntax::ClassicReader(), strict}) {
    cases.push_back({syntax, std::unique_ptr<Json::CharReader>(Builder(syntax)->newCharReader())});
  }
  return cases;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Case> cases = MakeCases();
  const char* text = reinterpret_cast<const char*>(data);
  for (const Case& c : cases) {
    Json::Value value;
    std::string error;
    if (!nexalis::JSON::ParseText(text, size, value, c.syntax, &error)) {
      if (error.empty() || !value.isNull()) std::abort();
      continue;
    }
    Json::Value direct;
    if (!c.reader->parse(text, text + size, &direct, &error) || !(direct == value)) std::abort();
  }
  return 0;
}
