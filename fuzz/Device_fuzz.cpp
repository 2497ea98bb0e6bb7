// Fuzz target: the device-name string parser and its escaping helpers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "usb/nuvo/Device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  velmaric::Device device = velmaric::Device::FromDeviceName("peer", text);
  if (!device.IsNull()) {
    // A parsed device has what the parser demands.
    if (device.GetTcpPort() == 0 || device.GetHub().empty() || device.GetBusId().empty()) std::abort();
    (void)device.ToLine(true);
  }

  // Escaping any text makes it one item that splits back to itself.
  auto items = velmaric::split_escaped(velmaric::escape(text, ","), ',');
  if (!text.empty() && (!items || items->size() != 1 || (*items)[0] != text)) std::abort();

  // A local device made from the text as a name writes a string that parses
  // back to the same name.
  velmaric::Device local = velmaric::Device::Create("", 5000, "1-2");
  local.SetName(text);
  std::string name = local.ToDeviceName("", "");
  velmaric::Device back = velmaric::Device::FromDeviceName("peer", name);
  if (back.IsNull()) std::abort();
  if (text.find('\0') == std::string::npos && back.GetName() != text) std::abort();
  return 0;
}
