/*
 * Renders one device record as a single line of text, numbers first through fixed buffers, then
 * the strings and the port path.
 */
#include "usb/nuvo/PnPInfo.h"

#include <cstdio>

#include "usb/nuvo/StatusMaps.h"

namespace nuvo {

std::string PnPInfo::toString() const {
  // The port path: the hub port numbers from the root, up to the first 0.
  std::string path;
  // Ports 2, 4, 0 give "2.4"; a leading 0 leaves the path empty, and with no 0 every entry is
  // used.
  for (int32_t port : HubPortNumber) {
    if (port == 0) break;
    if (!path.empty()) path += '.';
    path += std::to_string(port);
  }
  // Only numbers are formatted into this buffer, so its length stays bounded; the device's
  // strings, of any length, are appended to the std::string below.
  char head[512];
  // Hex suits the BCD fields: a bcdUSB of 0x0210 prints as 210.
  std::snprintf(head, sizeof head,
                "busnum %d, devnum %d, parent_devnum %d, idVendor %#x, idProduct %#x, bcdDevice %#x, class %#x, "
                "subclass %#x, protocol %#x, bNumConfigurations %d, bNumInterfaces %d, composite %d, bcdUSB %x, ",
                busnum, devnum, parent_devnum, unsigned{idVendor()}, unsigned{idProduct()}, unsigned{bcdDevice()},
                static_cast<unsigned>(deviceClass), static_cast<unsigned>(deviceSubClass),
                static_cast<unsigned>(deviceProtocol), int{bNumConfigurations()}, bNumInterfaces, composite ? 1 : 0,
                unsigned{bcdUSB()});
  char roots[256];
  // Starts with a comma because it follows the port path, which has no separator after it.
  std::snprintf(roots, sizeof roots, ", root_hub_vid %#x, root_hub_pid %#x, root_hub_rev %#x, root_hub_bcdUSB %#x",
                static_cast<unsigned>(root_hub_vid), static_cast<unsigned>(root_hub_pid),
                static_cast<unsigned>(root_hub_rev), static_cast<unsigned>(root_hub_bcdUSB));
  std::string text = head;
  text += get_speed_str(speed);
  text += " speed, product '" + product + "', manufacturer '" + manufacturer + "', serial '" + serial +
          "', RootHubPortNumber " + std::to_string(RootHubPortNumber) + ", HubPortNumber " + path;
  text += roots;
  text += ", root_hub_product '" + root_hub_product + "'";
  return text;
}

}  // namespace nuvo
