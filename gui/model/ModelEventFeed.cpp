/*
 * Translates each daemon notification into writes on Model::model() and then, if a page chooser is
 * set, asks it for the fitting page. The model is written first, so the chooser decides on the new
 * state. A service status can touch three things in turn: the server link, the daemon link and the
 * USB driver flag. After a computer report, the devices lost while in use are taken from the model
 * and told as one notice.
 */
#include "gui/model/ModelEventFeed.h"

#include "common/core/Logging.h"
#include "gui/base/Localizer.h"
#include "gui/base/StringHelpers.h"
#include "gui/base/UserAlerts.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/bridge/Vocabulary.h"
#include "gui/model/JsonText.h"
#include "gui/model/Model.h"
#include "gui/model/ModelText.h"
#include "gui/model/Node.h"

namespace nexalis::gui {

namespace {

// A non-empty text, or nothing.
std::optional<std::string> NonEmptyText(const Json::Value& value) {
  if (!value.isString() || value.asString().empty()) return std::nullopt;
  return value.asString();
}

}  // namespace

void ModelEventFeed::nexalisLoginRequired(NexalisDll& /*bridge*/, const Json::Value& /*serverError*/) {
  NX_LOGGER(modeltext::kLogChannel);
  Model& model = Model::model();
  // logOut() below stores an empty request, so a repeated event stops here until logIn() resets
  // it.
  if (model.loginRequest) {
    logger.Debug("Login is already requested.");
    return;
  }
  model.logOut(std::nullopt);
  if (pages_ != nullptr) pages_->showPageAfterSplash();
}

void ModelEventFeed::nexalisService(NexalisDll& bridge, const Json::Value& status) {
  Model& model = Model::model();
  const std::string server = JsonStringOrEmpty(status, NexalisKey_Status_Server);
  // Assigned on every status, so a later status with another server text takes the upgrade state
  // back.
  upgradeRequired_ = server == NexalisValue_StatusServer_UpgradeRequired;
  if (server == NexalisValue_StatusServer_Connected) {
    model.setServerLoggedIn(true);
    std::shared_ptr<Node> local = model.localNode.get();
    // The server is connected but no report has named this computer yet, so there is nothing to
    // show but the splash page.
    if ((!local || local->id().empty() || local->id() == "0") && pages_ != nullptr) pages_->activateSplash();
  } else if (server == NexalisValue_StatusServer_LoginRequired) {
    model.setServerLoggedIn(false);
  } else {
    // Writing absent empties the computers, connections and shared devices.
    model.setServerLoggedIn(std::nullopt);
    // The server link is gone for every text other than the two above, an absent one included, so
    // commands still waiting for an answer are ended with an error.
    bridge.cancelAsyncSignals();
    if (upgradeRequired_ && pages_ != nullptr) pages_->activateUpgrade();
  }

  // A status without this member leaves the daemon state as it was, unlike the USB driver flag
  // below, which then becomes false.
  const std::string pipe = JsonStringOrEmpty(status, NexalisKey_Status_Pipe);
  if (pipe == NexalisValue_StatusPipe_Connected) {
    setDaemonConnected(true);
  } else if (pipe == NexalisValue_StatusPipe_Disconnected) {
    setDaemonConnected(false);
  }
  model.usbDriverOk = JsonStringOrEmpty(status, NexalisKey_Status_UsbDriver) == NexalisDriver_OK;
}

void ModelEventFeed::setDaemonConnected(bool connected) {
  // Written even without a chooser, and before the chooser is asked.
  Model::model().daemonConnected = connected;
  if (pages_ == nullptr) return;
  if (connected) {
    pages_->showPageAfterSplash();
  } else if (!pages_->isSplashPageSelected()) {
    // On the splash page the setup and its waiting go on undisturbed.
    pages_->activateNoDaemon();
  }
}

void ModelEventFeed::nexalisComputer(NexalisDll& /*bridge*/, const Json::Value& compInfo) {
  NX_LOGGER(modeltext::kLogChannel);
  if (!compInfo.isObject()) {
    // The library always sends one; a report without it names no computer.
    logger.Warning("computer_changed without comp_info: %s", JsonText(compInfo).c_str());
    return;
  }
  Model& model = Model::model();
  // The model may reject the report, for example for a missing id; the page choice follows all the
  // same.
  model.update(compInfo);
  if (pages_ != nullptr) pages_->showPageAfterSplash();
  // Told after the page choice, so that the notice is not left behind on a
  // page the choice leaves: it brings up the devices page, which shows
  // notices (the no-devices page shows none).
  std::string told;
  for (const Model::GoneDevice& gone : model.takeDevicesGoneInUse()) {
    std::string text = Localizer::localizedStringForKey("device/banner:gone");
    text = replacingPlaceholder(replacingPlaceholder(text, "{dev}", gone.name), "{computer}", gone.computer);
    // Several lost devices make a single notice: the texts "a" and "b" become "a b".
    told += (told.empty() ? "" : " ") + text;
  }
  if (!told.empty()) CurrentUserAlerts().notifyDevicesInfo(told);
}

void ModelEventFeed::nexalisEmailVersionNick(NexalisDll& /*bridge*/, const Json::Value& email,
                                             const Json::Value& version, const Json::Value& nick) {
  Model& model = Model::model();
  if (std::optional<std::string> text = NonEmptyText(email)) {
    // Stored before logIn(), so that whoever observes the log-in date already finds the address. A
    // repeated address is stored again, but does not restart the log-in.
    model.email.set(*text);
    model.logIn();
  }
  if (std::optional<std::string> text = NonEmptyText(version)) model.serverVersion.set(*text);
  if (std::optional<std::string> text = NonEmptyText(nick)) model.teamNick = *text;
}

void ModelEventFeed::nexalisConnection(NexalisDll& /*bridge*/, const Json::Value& event) {
  Model::model().updateConnStatus(event);
}

void ModelEventFeed::nexalisBanners(NexalisDll& /*bridge*/, const Json::Value& banners) {
  // The pointer refers to the caller's JSON, so it is meant for use during the call; anything but
  // an object is passed on as no banners.
  if (pages_ != nullptr) pages_->updateBanners(banners.isObject() ? &banners : nullptr);
}

void ModelEventFeed::nexalisTeamInfo(NexalisDll& /*bridge*/, const Json::Value& /*teamInfo*/) {}

void ModelEventFeed::nexalisBwList(NexalisDll& /*bridge*/, const Json::Value& multiconn) {
  Model::model().updateBwList(multiconn);
}

void ModelEventFeed::nexalisCmdErrMsg(NexalisDll& /*bridge*/, const std::string& message) {
  if (pages_ != nullptr) pages_->notifyCommandError(message);
}

}  // namespace nexalis::gui
