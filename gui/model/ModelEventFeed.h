// The bridge's delegate half that writes the daemon's notifications into the
// model: computer reports, connection states, the service state (daemon link,
// server link, USB driver), account facts, log-in requests and the
// multi-connection rules. Which page to show is asked of PageChooser, which
// the application supplies; without one the feed only writes the model.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "gui/bridge/NexalisDll.h"

namespace nexalis::gui {

// The page-switching side the feed calls after writing the model.
class PageChooser {
 public:
  virtual ~PageChooser() = default;
  virtual void showPageAfterSplash() = 0;
  virtual void activateSplash() = 0;
  virtual void activateUpgrade() = 0;
  virtual void activateNoDaemon() = 0;
  virtual bool isSplashPageSelected() const = 0;
  // The devices page's banners ("banner" event), or none.
  virtual void updateBanners(const Json::Value* banners) = 0;
  // A failed command's message, shown as a notice on the current page.
  virtual void notifyCommandError(const std::string& message) = 0;
};

// Writes into Model::model() at each call; the bridge passed in is the one
// whose pending commands are cancelled when the server link goes away. The
// bridge holds its delegate weakly: keep the feed in a shared_ptr.
class ModelEventFeed : public NexalisDllDelegate {
 public:
  explicit ModelEventFeed(PageChooser* pages = nullptr) : pages_(pages) {}

  void setPageChooser(PageChooser* pages) { pages_ = pages; }

  // The server requires an upgrade (the last status said so).
  bool upgradeRequired() const { return upgradeRequired_; }
  // The application sets it when it shows the upgrade page for a reason of
  // its own (the log-in page's answer); the next status assigns it anew.
  void setUpgradeRequired(bool required) { upgradeRequired_ = required; }

  // Log-in requested: the model logs out (once), then the page choice.
  void nexalisLoginRequired(NexalisDll& bridge, const Json::Value& serverError) override;
  // Server link, daemon link and USB driver state.
  void nexalisService(NexalisDll& bridge, const Json::Value& status) override;
  // One computer report merged into the model, then the page choice.
  void nexalisComputer(NexalisDll& bridge, const Json::Value& compInfo) override;
  // Non-empty account facts; an e-mail address stamps the log-in.
  void nexalisEmailVersionNick(NexalisDll& bridge, const Json::Value& email, const Json::Value& version,
                               const Json::Value& nick) override;
  void nexalisConnection(NexalisDll& bridge, const Json::Value& event) override;
  void nexalisBanners(NexalisDll& bridge, const Json::Value& banners) override;
  // Nothing fills the team directory.
  void nexalisTeamInfo(NexalisDll& bridge, const Json::Value& teamInfo) override;
  void nexalisBwList(NexalisDll& bridge, const Json::Value& multiconn) override;
  // A failed command's message is shown as a page notice.
  void nexalisCmdErrMsg(NexalisDll& bridge, const std::string& message) override;

 private:
  void setDaemonConnected(bool connected);

  PageChooser* pages_;
  bool upgradeRequired_ = false;
};

}  // namespace nexalis::gui
