// The rows under a device row of the devices page. Each names the cell that
// draws it (id) and its height in points. This file holds the common base,
// the invitation counter and the invitation entry field; the user rows and
// the action row live with their own classes. Rows are shared objects
// (std::shared_ptr): a copy is the same row. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "gui/rx/Property.h"

namespace nexalis::gui {

class Device;

class DeviceChild {
 public:
  virtual ~DeviceChild() = default;
  // Identifier of the cell view that draws the row.
  virtual std::string id() const { return ""; }
  // Row height in points.
  virtual int height() const { return kDefaultHeight; }

  static constexpr int kDefaultHeight = 30;  // points

 protected:
  DeviceChild() = default;
};

// Heading of the user rows of a device of this computer: how many
// invitations it has.
class InviteCount : public DeviceChild {
 public:
  explicit InviteCount(int invites) : invites(invites) {}
  std::string id() const override { return "ConnCountCell"; }
  // The text of "device/connections.counter" with every "{count}" replaced
  // by the number of invitations.
  std::string description() const;

  int invites;
};

// The row in which the user types an e-mail address to invite to the device.
// The device keeps one for as long as it lives, so typed text survives the
// rebuilds of its rows.
class InviteField : public DeviceChild {
 public:
  static constexpr int kHeight = 40;  // points

  explicit InviteField(const std::shared_ptr<Device>& device) : device(device) {}
  std::string id() const override { return "InviteCell"; }
  int height() const override { return kHeight; }

  // The device the row belongs to; empty once it is gone.
  std::weak_ptr<Device> device;
  // The text typed so far; the cell's field is bound to it.
  rx::Property<std::string> email;
};

}  // namespace nexalis::gui
