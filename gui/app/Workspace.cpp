/*
 * Decides which links and mail addresses reach the desktop, and keeps the pointer to the workspace
 * in use. openURL and composeMail check their text first and only then call the protected virtual
 * functions that do the work. CurrentWorkspace reads the pointer that ScopedWorkspace sets and
 * restores; no lock guards it, so installing and reading must not overlap across threads.
 */
#include "gui/app/Workspace.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/core/Logging.h"
#include "gui/base/StringHelpers.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // std::tolower is undefined for negative values other than EOF, hence the casts for
           // bytes above 127.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

class NoWorkspace final : public Workspace {
 protected:
  bool openWebLink(const std::string& url) override {
    NX_LOGGER(kLogChannel);
    logger.Warning("No workspace to open %s", url.c_str());
    return false;
  }
  // Goes straight to openWebLink, since openURL would refuse the "mailto:" scheme.
  bool openMailTo(const std::string& mailtoUrl) override { return openWebLink(mailtoUrl); }

 public:
  bool selectFile(const std::string& path) override {
    NX_LOGGER(kLogChannel);
    logger.Warning("No workspace to show %s", path.c_str());
    return false;
  }
  bool moveToTrash(const std::string& path) override {
    NX_LOGGER(kLogChannel);
    logger.Warning("No workspace to move %s to the Trash", path.c_str());
    return false;
  }
};

Workspace* installed = nullptr;

}  // namespace

bool isWebLink(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    if (startsWithNoCase(url, scheme)) {
      return url.size() > std::char_traits<char>::length(scheme) &&
             std::none_of(url.begin(), url.end(), [](char c) {
               return std::iscntrl(static_cast<unsigned char>(c)) || c == ' ';
             });
    }
  }
  return false;
}

bool Workspace::openURL(const std::string& url) {
  if (!isWebLink(url)) {
    NX_LOGGER(kLogChannel);
    logger.Warning("Not opening '%s': only http and https links are opened", url.c_str());
    return false;
  }
  return openWebLink(url);
}

bool Workspace::composeMail(const std::string& address) {
  const std::optional<std::string> url = mailtoURL(address);
  if (!url) {
    NX_LOGGER(kLogChannel);
    logger.Warning("Not writing to '%s': not an e-mail address", address.c_str());
    return false;
  }
  return openMailTo(*url);
}

Workspace& CurrentWorkspace() {
  static NoWorkspace none;
  return installed ? *installed : none;
}

// previous_ takes the old pointer before the body replaces it. Only pointers are kept, so the
// workspace must outlive this object, and nested ones must end in reverse order.
ScopedWorkspace::ScopedWorkspace(Workspace& workspace) : previous_(installed) { installed = &workspace; }

ScopedWorkspace::~ScopedWorkspace() { installed = previous_; }

}  // namespace nexalis::gui
