// Answer headers from the account web service and form bodies as its
// double reads them: the header reader never fails hard and finds a length
// only in a plain decimal value; a form body that parses is written back by
// the library's encoder to a body that parses to the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/web/HTTPS.h"
#include "control/web/HTTPSImpl.h"
#include "testbed/accounts/Form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const nexalis::Net::HTTPSImpl::Header header = nexalis::Net::HTTPSImpl::ParseHeader(text);
  if (header.versionOk && header.version.compare(0, 5, "HTTP/") != 0) std::abort();
  if (header.contentLength != 0 && text.find_first_of("0123456789") == std::string::npos) std::abort();

  nexalis::testbed::FormPairs pairs;
  if (!nexalis::testbed::ParseForm(text, pairs)) return 0;
  nexalis::Net::HTTPS::Parameters parameters(pairs.begin(), pairs.end());
  nexalis::testbed::FormPairs again;
  if (!nexalis::testbed::ParseForm(nexalis::Net::HTTPSImpl::ComposeBody(parameters), again)) std::abort();
  if (again != pairs) std::abort();
  return 0;
}
