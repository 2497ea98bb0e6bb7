/*
 * Converts JSON values to text and back through JsonCpp's writer and ParseText.
 */
#include "control/JsonValueText.h"

#include <json/writer.h>

#include "common/jsontext/TextReader.h"

namespace nexalis::JSON {

std::string ValueToString(const Json::Value& value) {
  Json::FastWriter writer;
  // Otherwise FastWriter would end the text with a newline.
  writer.omitEndingLineFeed();
  return writer.write(value);
}

bool StringToValue(const std::string& text, Json::Value& value) {
  return ParseText(text, value, TextSyntax::ClassicReader());
}

}  // namespace nexalis::JSON
