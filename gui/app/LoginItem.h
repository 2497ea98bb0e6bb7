// Starting the application when the user logs in. The answer of setEnabled is
// whether the change was made.
#pragma once

#include <filesystem>
#include <string>

namespace nexalis::gui {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool setEnabled(bool enabled) = 0;
};

// An autostart entry of the desktop: the file "tarvelon.desktop" in the
// autostart folder of the user's configuration ($XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart). Enabling writes the file whole (a temporary file
// renamed over it); disabling removes it (a file already gone counts as done).
class XdgLoginItem : public LoginItem {
 public:
  static constexpr const char* kFileName = "tarvelon.desktop";

  // program: the absolute path of the executable the entry starts.
  explicit XdgLoginItem(std::filesystem::path program);
  // The folder is given rather than looked up (tests).
  XdgLoginItem(std::filesystem::path program, std::filesystem::path autostartFolder);

  bool setEnabled(bool enabled) override;

  // The autostart folder of the current user; empty when neither
  // XDG_CONFIG_HOME nor HOME is an absolute path.
  static std::filesystem::path defaultFolder();
  std::filesystem::path filePath() const { return folder_ / kFileName; }
  // The text of the entry for the program.
  static std::string desktopEntry(const std::filesystem::path& program);

 private:
  bool write() const;
  bool remove() const;

  std::filesystem::path program_;
  std::filesystem::path folder_;
};

}  // namespace nexalis::gui
