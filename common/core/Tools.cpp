/*
 * Keeps a name for each thread, reads the clocks, and converts Base64 and errno numbers. The name
 * lives in thread-local storage and so needs no lock; GetThreadName fills an empty buffer from the
 * OS name and later calls return that copy. Both Base64 functions build their result in a local
 * and move it out only on success, so a failed call leaves the caller's data as it was.
 */
#include "common/core/Tools.h"

#include "common/core/Errno.h"

#include <pthread.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nexalis::Core::Tools {

namespace {

thread_local char tls_thread_name[kThreadNameBytes] = {};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void SetThreadName(const char* name) {
  std::memset(tls_thread_name, 0, sizeof(tls_thread_name));
  if (name == nullptr) return;
  // The field holds up to its full size; a name that fills it has no NUL.
  std::memcpy(tls_thread_name, name, strnlen(name, sizeof(tls_thread_name)));
}

const char* GetThreadName() {
  if (tls_thread_name[0] == '\0') {
    char os_name[kThreadNameBytes] = {};
    if (pthread_getname_np(pthread_self(), os_name, sizeof(os_name)) == 0) {
      // One byte less than the buffer, so a name taken from the OS keeps its terminating zero.
      std::memcpy(tls_thread_name, os_name, strnlen(os_name, sizeof(tls_thread_name) - 1));
    }
  }
  return tls_thread_name;
}

int64_t Time() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t SteadyTime() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void Sleep(long seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int Random() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  // Unsigned operands let the product wrap modulo 2^32; a signed overflow would be undefined.
  const uint32_t seed = static_cast<uint32_t>(tv.tv_usec) * static_cast<uint32_t>(tv.tv_sec);
  std::srand(seed);
  return std::rand();
}

namespace Base64 {

bool Encode(const std::vector<unsigned char>& bytes, std::string& text) {
  if (bytes.empty()) return false;
  std::string out;
  // Four characters for each started group of three bytes: 16 bytes give 18 / 3 * 4 = 24.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i avoids size() - 2, which would wrap to a huge number for a single byte.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  text = std::move(out);
  return true;
}

bool Decode(const std::string& text, std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> out;
  out.reserve(text.size());
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char c : text) {
    if (c == '=') {
      padded = true;
      continue;
    }
    const int v = DecodeChar(c);
    if (v < 0 || padded) return false;  // foreign character or data after padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most one byte is complete after each character. "Zg" gives 25, then 25 * 64 + 32 = 1632
    // with 12 bits; shifted right by 4 that is 102, 'f'. The 4 bits left over are dropped at the
    // end, and bits already output fall off the top of acc.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  // A lone character carries just 6 bits and yields no byte, so it fails like an empty text.
  if (out.empty()) return false;
  out.resize(text.size(), 0);
  bytes = std::move(out);
  return true;
}

}  // namespace Base64

namespace Compat {

std::string strerror(int error) {
  char buffer[256] = {};
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(nexalis::Compat::FromWire(error), buffer, sizeof(buffer));
  return text ? std::string(text) : std::string();
}

}  // namespace Compat

}  // namespace nexalis::Core::Tools
