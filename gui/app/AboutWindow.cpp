/*
 * Composes the About window's version text and fetches the server's version when the model lacks
 * it. The shorter text function only collects the localised label and the bundle's version
 * strings; the longer one does the formatting. Neither reads the model, so the caller passes in
 * the server's version.
 */
#include "gui/app/AboutWindow.h"

#include <json/value.h>

#include "common/platform/Platform.h"
#include "gui/base/Localizer.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/bridge/Vocabulary.h"
#include "gui/model/Model.h"

namespace nexalis::gui {

std::string aboutVersionText(const std::string& aboutVersion, const std::string& shortVersion,
                             const std::string& buildVersion, const std::optional<std::string>& serverVersion) {
  std::string text = aboutVersion + " " + shortVersion + " (" + buildVersion + ")";
  if (serverVersion && !serverVersion->empty()) text += "\nServer version " + *serverVersion;
  return text;
}

std::string aboutVersionText(const std::optional<std::string>& serverVersion) {
  const Json::Value& info = nexalis::Platform::GetInfoDictionary();
  return aboutVersionText(Localizer::localizedStringForKey("about-version"),
                          info.get("CFBundleShortVersionString", "").asString(),
                          info.get("CFBundleVersion", "").asString(), serverVersion);
}

rx::Disposable askServerVersionIfUnknown(Model& model, NexalisDll* bridge) {
  // An empty version counts as unknown, just like an absent one, so both lead to a question.
  const std::optional<std::string>& known = model.serverVersion.get();
  if ((known && !known->empty()) || bridge == nullptr) return rx::Disposable();
  // The result handler keeps this plain pointer, so the model must outlive the subscription handed
  // back.
  Model* target = &model;
  return bridge->getServerVersion().subscribe(
      [target](const Json::Value& result) {
        // This check comes first because jsoncpp's lookup by key fails on values such as arrays
        // and strings.
        if (!result.isObject()) return;
        const Json::Value& error = result[NexalisKey_CmdResult_Error];
        const Json::Value& version = result[NexalisKey_Event_ServerVersion];
        if (error.isString() && error.asString() == "OK" && version.isString() && !version.asString().empty()) {
          target->serverVersion.set(version.asString());
        }
      },
      [](const rx::Error&) {});
}

}  // namespace nexalis::gui
