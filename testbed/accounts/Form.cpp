/*
 * Reads form-encoded request bodies and checks their signature. ParseForm cuts the raw body into
 * pairs and runs FormDecode on names and values; TokenValid has SignatureOf hash the decoded
 * values and compares the result with the last pair. The lookups scan from the front. No state is
 * kept between calls.
 */
#include "testbed/accounts/Form.h"

#include <openssl/evp.h>

namespace nexalis::testbed {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool FormDecode(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%') {
      // A missing character counts as a bad digit, so text ending in "%4" fails without a read
      // past its end.
      const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign that stays one, because decoded output is not
      // scanned again.
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return true;
}

bool ParseForm(const std::string& body, FormPairs& pairs) {
  pairs.clear();
  if (body.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t end = body.find('&', start);
    // The body is split before it is decoded, so an escaped "&" or "=" stays part of its name or
    // value.
    const std::string pair = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t equals = pair.find('=');
    std::string name, value;
    if (!FormDecode(pair.substr(0, equals), name)) return false;
    if (equals != std::string::npos && !FormDecode(pair.substr(equals + 1), value)) return false;
    pairs.emplace_back(std::move(name), std::move(value));
    // "a=1&" gives two pairs: the text after the last "&" is empty and still becomes a pair, with
    // empty name and value.
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string SignatureOf(const FormPairs& pairs, const std::string& salt) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
  for (const auto& pair : pairs) ok = ok && EVP_DigestUpdate(context, pair.second.data(), pair.second.size()) == 1;
  ok = ok && EVP_DigestUpdate(context, salt.data(), salt.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return std::string();
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

bool TokenValid(const FormPairs& pairs, const std::string& salt) {
  if (pairs.empty() || pairs.back().first != "token") return false;
  const FormPairs signedPairs(pairs.begin(), pairs.end() - 1);
  const std::string expected = SignatureOf(signedPairs, salt);
  // An empty signature means that hashing failed; without this test an empty token would then
  // match.
  return !expected.empty() && expected == pairs.back().second;
}

std::string FormValue(const FormPairs& pairs, const std::string& name) {
  for (const auto& pair : pairs) {
    if (pair.first == name) return pair.second;
  }
  return std::string();
}

bool FormHas(const FormPairs& pairs, const std::string& name) {
  for (const auto& pair : pairs) {
    if (pair.first == name) return true;
  }
  return false;
}

std::vector<std::string> FormValues(const FormPairs& pairs, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& pair : pairs) {
    if (pair.first == name) values.push_back(pair.second);
  }
  return values;
}

}  // namespace nexalis::testbed
