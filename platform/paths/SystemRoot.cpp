#include "platform/paths/SystemRoot.h"

#include <cstdlib>

namespace nxplatform {

std::string SystemRoot() {
  const char* root = std::getenv("TARVELON_ROOT");
  if (root == nullptr) return {};
  std::string result(root);
  while (!result.empty() && result.back() == '/') result.pop_back();
  return result;
}

std::string SystemPath(const std::string& absolute) {
  if (absolute.empty() || absolute.front() != '/') return absolute;
  return SystemRoot() + absolute;
}

}  // namespace nxplatform
