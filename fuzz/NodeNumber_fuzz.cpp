// The node number of a peer certificate's common name: any text. A number
// is read from the digits that start a text without a blank, or that follow
// "node " and its blanks; it is accepted (non-zero) exactly when those digits
// are there and their value, read as text, is neither zero nor above the
// largest unsigned 64-bit number. An accepted number printed in decimal
// reads back the same, alone and after "node "; followed by a non-digit
// other than a blank it still reads the same, followed by a blank it is
// refused (a blank without "node " in front).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ssl/SSLSocket.h"

namespace {

constexpr const char* kLargest = "18446744073709551615";  // 2^64 - 1

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digit run that starts at `from`, without its leading zeros.
std::string Digits(const std::string& text, size_t from) {
  size_t end = from;
  while (end < text.size() && IsDigit(text[end])) ++end;
  while (from < end && text[from] == '0') ++from;
  return text.substr(from, end - from);
}

// Whether a digit text without leading zeros names a number in 1..2^64-1.
bool InRange(const std::string& digits) {
  const std::string largest = kLargest;
  if (digits.empty()) return false;
  if (digits.size() != largest.size()) return digits.size() < largest.size();
  return digits <= largest;
}

uint64_t Parse(const std::string& text) { return nexalis::SSL::ParseNodeNumber(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint64_t node = Parse(text);

  std::string digits;
  if (text.find(' ') == std::string::npos) {
    digits = Digits(text, 0);
  } else if (text.compare(0, 5, "node ") == 0) {
    size_t from = 5;
    while (from < text.size() && text[from] == ' ') ++from;
    digits = Digits(text, from);
  }
  if ((node != 0) != InRange(digits)) std::abort();
  if (node == 0) return 0;

  const std::string decimal = std::to_string(node);
  if (decimal != digits) std::abort();
  if (Parse(decimal) != node || Parse("node " + decimal) != node) std::abort();
  if (Parse(decimal + " ") != 0) std::abort();
  for (const char appended : {'x', '\0', '-', '.', '\n'}) {
    if (Parse(decimal + appended) != node) std::abort();
  }
  // The byte of the input after its digits, when it is not one.
  const size_t after = text.find(digits) + digits.size();
  if (after < text.size() && !IsDigit(text[after]) && text[after] != ' ' &&
      Parse(decimal + text[after]) != node) {
    std::abort();
  }
  return 0;
}
