#include "control/JsonValueText.h"

#include "common/jsontext/TextReader.h"
#include "common/settings/JsonText.h"

namespace nexalis::JSON {

std::string ValueToString(const Json::Value& value) { return Settings::JsonText::Compact(value); }

bool StringToValue(const std::string& text, Json::Value& value) {
  return ParseText(text, value, TextSyntax::ClassicReader());
}

}  // namespace nexalis::JSON
