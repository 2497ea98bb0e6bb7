// The About window's text and its question for the server's version, without
// the toolkit (the window itself is NXAboutWC on the Qt side), and the
// interface through which the main menu opens the window.
#pragma once

#include <optional>
#include <string>

#include "gui/rx/Disposable.h"

namespace nexalis::gui {

class Model;
class NexalisDll;

// "<about-version> <short version> (<build>)", and when the server's version
// is known (not empty) a second line "Server version <version>".
std::string aboutVersionText(const std::string& aboutVersion, const std::string& shortVersion,
                             const std::string& buildVersion, const std::optional<std::string>& serverVersion);

// The application's own line: the localised "about-version" with the
// information dictionary's short version and build number.
std::string aboutVersionText(const std::optional<std::string>& serverVersion);

// When the model does not know the server's version, asks the bridge for it
// and stores a non-empty "server_version" of an "OK" result in the model;
// other results and failures change nothing. Answers the subscription (empty
// when nothing was asked).
rx::Disposable askServerVersionIfUnknown(Model& model, NexalisDll* bridge);

// A window the main menu opens.
class AboutWindow {
 public:
  virtual ~AboutWindow() = default;
  // Shows the window, brings it to the front and activates the application.
  virtual void show() = 0;
};

}  // namespace nexalis::gui
