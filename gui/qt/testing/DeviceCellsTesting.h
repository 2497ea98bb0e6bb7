// Test support for the device rows' cells: the application's text tables,
// a model fed by a bridge over the fake library, and computer reports that
// make devices: this computer "L", the account's computer "N" and a
// computer "H" of another account (owner o@example.com); the signed-in
// address is me@example.com.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <memory>
#include <string>

#include "gui/base/Localizer.h"
#include "gui/model/Device.h"
#include "gui/model/DeviceChild.h"
#include "gui/testing/ModelTesting.h"

namespace nexalis::gui::qt::Testing {

class DeviceCellsTest : public ::testing::Test {
 public:
  DeviceCellsTest() : localizer_(Settings()) {
    harness.replayText(R"([{"event": "misc_info", "email": "me@example.com"}])");
    harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": []})");
  }

  static LocalizerSettings Settings() {
    LocalizerSettings settings;
    settings.resources = NX_GUI_BASE_RESOURCES;
    settings.preferredLanguages = {"en"};
    return settings;
  }

  static QString Text(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

  // Device "d" of the computer with the given members, its rows rebuilt.
  std::shared_ptr<Device> device(const std::string& nodeId, const std::string& compMembers,
                                 const std::string& deviceMembers) {
    harness.report(R"({"id_comp": ")" + nodeId + R"(", "status": "online", )" + compMembers +
                   R"( "devices": [{"id_device": "d", "kind": "usbdevice", "usb_info": {"class": 255}, )" +
                   deviceMembers + "}]}");
    std::shared_ptr<Device> found = harness.device(nodeId, "d");
    if (found) found->rebuildChildren();
    return found;
  }
  std::shared_ptr<Device> local(const std::string& members) { return device("L", R"("local": true,)", members); }
  std::shared_ptr<Device> account(const std::string& members) {
    return device("N", R"("comp_name": "laptop",)", members);
  }
  std::shared_ptr<Device> owned(const std::string& members) {
    return device("H", R"("email": "o@example.com", "comp_name": "their pc",)", members);
  }

  // The first child row of the device with that cell identifier.
  template <class Row = DeviceChild>
  static std::shared_ptr<Row> row(const Device& device, const std::string& id, size_t skip = 0) {
    for (const auto& child : device.children.get()) {
      if (child->id() == id && skip-- == 0) return std::dynamic_pointer_cast<Row>(child);
    }
    ADD_FAILURE() << "no row " << id;
    return nullptr;
  }

  // Answers command `id` with this result.
  void answer(int id, const std::string& result) {
    harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(id) +
                       R"(, "status": "finished", "parameters": {}, "result": )" + result + "}]");
  }

  size_t commands(const std::string& function) const { return harness.fake.callsOf(function).size(); }

  // The widget drawn at its size.
  static QImage Render(QWidget& widget) {
    widget.ensurePolished();
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image);
    return image;
  }

  ScopedLocalizer localizer_;
  gui::Testing::ModelHarness harness;
};

}  // namespace nexalis::gui::qt::Testing
