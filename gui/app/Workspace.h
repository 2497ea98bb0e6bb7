// What the application asks of the desktop: open a web page in the default
// browser, start a new mail, show a file in the file viewer and move a file
// or folder to the Trash. Only "http" and "https" addresses are opened,
// whatever asks (site links, banner and notification links, link fields), so
// a link in a text from outside cannot start another program.
#pragma once

#include <string>

namespace nexalis::gui {

// Whether the address has the scheme "http" or "https" (in any case) and
// something after "//".
bool isWebLink(const std::string& url);

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Opens a web address in the default browser; refuses (logs and answers
  // false) every address that is not a web link.
  bool openURL(const std::string& url);
  // Starts a new mail to the address ("mailto:" and the percent-encoded
  // address); refuses a text that is not an e-mail address.
  bool composeMail(const std::string& address);
  // Shows the file's folder in a file-viewer window with the file selected
  // (where the viewer can select it); false when no viewer could be asked.
  virtual bool selectFile(const std::string& path) = 0;
  // Moves the file or folder to the user's Trash; false when it stayed.
  virtual bool moveToTrash(const std::string& path) = 0;

 protected:
  // Called only with addresses that passed the checks above.
  virtual bool openWebLink(const std::string& url) = 0;
  virtual bool openMailTo(const std::string& mailtoUrl) = 0;
};

// The installed workspace; until one is installed, a workspace that opens
// nothing (and says so in the log).
Workspace& CurrentWorkspace();

// Installs a workspace for its lifetime, then puts back the one before it.
class ScopedWorkspace {
 public:
  explicit ScopedWorkspace(Workspace& workspace);
  ~ScopedWorkspace();
  ScopedWorkspace(const ScopedWorkspace&) = delete;
  ScopedWorkspace& operator=(const ScopedWorkspace&) = delete;

 private:
  Workspace* previous_;
};

}  // namespace nexalis::gui
