// Multi-connection lists as the master server or a control client sends
// them: any JSON text is taken without throwing, and what the lists write
// back is accepted again unchanged.
#include <json/value.h>

#include <cstdint>
#include <cstdlib>

#include "common/jsontext/TextReader.h"
#include "common/multiconn/Bwlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value value;
  if (!nexalis::JSON::ParseText(reinterpret_cast<const char*>(data), size, value)) return 0;

  nexalis::multiconn::Bwlist lists;
  lists.AddPredefinedRule(nexalis::multiconn::Bwlist::List::kDeny, 0x046d, -1, -1, 0);
  lists.SetNewBwlist(value);
  Json::Value diff = value;
  if (diff.isObject()) diff["diff"] = true;
  lists.SetNewBwlist(diff);
  for (int vid : {0, 1, 0x046d}) lists.FindRule(vid, 1, 1, nullptr);

  Json::Value written;
  lists.ToJson(written);
  nexalis::multiconn::Bwlist copy;
  if (!copy.SetNewBwlist(written)) std::abort();
  Json::Value rewritten;
  copy.ToJson(rewritten);
  if (!(rewritten == written)) std::abort();
  return 0;
}
