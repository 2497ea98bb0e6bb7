// Fuzz target: the configuration-descriptor walker and the descriptor trees
// built from a select-configuration URB.
//
// Input: one flag byte (bit 0: 64-bit layout, bits 1-3: device speed), then
// a request packet's data: the URB (its header Length says how long) and the
// configuration descriptor behind it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "usb/nuvo/ConfigurationDescr.h"
#include "usb/nuvo/UsbDescriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool is64 = data[0] & 1;
  const int speed = (data[0] >> 1) & 7;
  std::vector<uint8_t> bytes(data + 1, data + size);
  nuvo::Bytes all(bytes);

  // The walker on the whole input and on what follows the URB.
  for (nuvo::Bytes d : {all, all.subspan(std::min<size_t>(bytes.size(), bytes.size() >= 2 ? bytes[0] | bytes[1] << 8 : 0))}) {
    const int count = nuvo::count_config_interfaces(d);
    if (count >= 0 && !nuvo::is_valid_config_descriptor(d)) std::abort();
    if (count > 0) {
      // The first interface block the walker counted can be found again.
      auto first = nuvo::find_interface_descriptor(d, 0, 0);
      if (first && !nuvo::is_interface_descriptor(d.subspan(*first))) std::abort();
    }
  }

  nuvo::UrbView urb(bytes.data(), bytes.size(), is64);
  const size_t urbLength = std::min<size_t>(urb.Length(), bytes.size());
  nuvo::Bytes descriptor = all.subspan(urbLength);
  auto tree = nuvo::ConfigurationDescr::create(urb, descriptor, speed);
  if (!tree) return 0;
  const bool updated = tree->updateFrom(descriptor);
  if (updated) (void)tree->applyTo(urb);
  std::vector<uint8_t> rebuilt = tree->asConfigDescriptor();
  if (!rebuilt.empty() && !nuvo::is_valid_config_descriptor(rebuilt)) std::abort();
  (void)tree->toString();

  // SELECT_INTERFACE on the tree with the URB's first record.
  auto offsets = nuvo::interfaceRecordOffsets(urb);
  if (!offsets.empty()) {
    auto node = nuvo::InterfaceDescr::create(tree, urb.interfaceAt(offsets[0]));
    if (node && node->updateFrom(tree->descriptor())) {
      tree->replaceIface(node);
      std::vector<uint8_t> record;
      if (node->asInterface(record, is64)) {
        for (const auto& endpoint : node->endpoints) {
          if (tree->findEndpoint(endpoint->handle) != endpoint) std::abort();
        }
      }
    }
  }
  return 0;
}
