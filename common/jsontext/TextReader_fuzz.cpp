// Fuzz target of the bounded JSON text reader: no input makes it throw, and
// what it accepts is exactly what the JSON library reads from the same text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/reader.h>

#include "common/jsontext/TextReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nexalis::JSON::TextSyntax;
  const char* text = reinterpret_cast<const char*>(data);
  TextSyntax strict;
  strict.comments = false;
  strict.extra_text = false;
  for (const TextSyntax& syntax : {TextSyntax(), TextSyntax::ClassicReader(), strict}) {
    Json::Value value;
    std::string error;
    if (!nexalis::JSON::ParseText(text, size, value, syntax, &error)) {
      if (error.empty() || !value.isNull()) std::abort();
      continue;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = syntax.comments;
    builder["allowTrailingCommas"] = syntax.trailing_commas;
    builder["failIfExtra"] = !syntax.extra_text;
    builder["skipBom"] = syntax.byte_order_mark;
    builder["stackLimit"] = 1 << 20;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value direct;
    if (!reader->parse(text, text + size, &direct, &error) || !(direct == value)) std::abort();
  }
  return 0;
}
