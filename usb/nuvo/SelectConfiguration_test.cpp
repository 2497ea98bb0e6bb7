// The select-configuration exchange across request packets: the client's
// URB travels in a parcel, the sharing side reads it with the URB access
// check, builds the descriptor tree and answers in the same packet; the
// client finds the tree's handles in the answer it parses.
#include <gtest/gtest.h>

#include "tests/support/DescriptorFixtures.h"
#include "usb/nuvo/ConfigurationDescr.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/usb_device_speed.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/UsbIoctl.h"
#include "usb/nuvo/wdk/UsbdStatus.h"

namespace nuvo {
namespace {

// The client's URB: one record per interface number (alternate 0), its pipes
// asking for the default transfer size, then the descriptor.
std::vector<uint8_t> clientRequest(bool is64, const std::vector<uint8_t>& descriptor,
                                   const std::vector<uint32_t>& pipes) {
  // Length is to cover the URB header and its interface records only. The descriptor is appended
  // afterwards, so the reader finds it as the bytes that trail the URB.
  size_t length = UrbView::firstInterfaceOffset(is64);
  for (uint32_t n : pipes) length += UsbdInterfaceInformation::sizeFor(n, is64);
  std::vector<uint8_t> data(length, 0);
  UrbView urb(data.data(), data.size(), is64);
  urb.setLength(static_cast<uint16_t>(length));
  // These tests take the descriptor from the bytes behind the URB and check this pointer only for
  // not being null.
  urb.setPtr(NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationDescriptor, is64), 32);
  size_t offset = UrbView::firstInterfaceOffset(is64);
  for (size_t i = 0; i < pipes.size(); ++i) {
    UsbdInterfaceInformation entry(data.data() + offset, data.size() - offset, is64);
    // The record's own length has to be set before the end of the loop, where it moves offset to
    // the next record.
    entry.setLength(static_cast<uint16_t>(UsbdInterfaceInformation::sizeFor(pipes[i], is64)));
    entry.setInterfaceNumber(static_cast<uint8_t>(i));
    entry.setNumberOfPipes(pipes[i]);
    for (uint32_t p = 0; p < pipes[i]; ++p) entry.setMaximumTransferSize(p, wdk::USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    offset += entry.Length();
  }
  // The insertion may reallocate the vector, which leaves urb and its records pointing at old
  // storage; nothing uses them after this.
  data.insert(data.end(), descriptor.begin(), descriptor.end());
  return data;
}

// Takes a packet through serializing and parsing without a network. The prefix is skipped because
// receiveWunp is given the parcel's body only.
WUNP_in::Ptr throughParcel(const WUNP_common& packet, uint8_t direction) {
  size_t outLength = 0;
  buffer parcel = serializeWunp(packet, 0, direction, outLength);
  return receiveWunp(parcel.data() + kParcelPrefixBytes, parcel.size() - kParcelPrefixBytes);
}

// The parameter is is64, so each test runs once with the 32-bit and once with the 64-bit URB
// layout.
class SelectConfigurationExchange : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Layouts, SelectConfigurationExchange, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Win64" : "Win32"; });

// Follows one request there and back. The tree is created from the URB's records, completed from
// the descriptor and then written into the same URB, so the client must read exactly the handles
// that the tree holds.
TEST_P(SelectConfigurationExchange, HandlesReachTheClient) {
  const bool is64 = GetParam();
  WUNP_out request;
  request.is64 = is64;
  request.Irp = 41;
  request.MajorFunction = wdk::IRP_MJ_INTERNAL_DEVICE_CONTROL;
  request.setIoControlCode(wdk::IOCTL_INTERNAL_USB_SUBMIT_URB);
  // Interface 0 asks for one pipe and interface 1 for none, so the two records differ in size.
  const auto bytes = clientRequest(is64, fixtures::kCamera, {1, 0});
  request.data = buffer::fromBytes(bytes.data(), bytes.size());

  // The sharing side.
  WUNP_in::Ptr packet = throughParcel(request, kDirectionClient);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(hasURB(*packet));
  UrbView urb = selectedUrb(urbAccess(*packet, "urb_select_configuration"));
  ASSERT_TRUE(urb);
  EXPECT_EQ(urb.Function(), wdk::URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_NE(urb.ConfigurationDescriptor(), 0u);
  auto [after, afterBytes] = urb.trailing();
  Bytes descriptor(after, afterBytes);
  // Nothing may be lost or added behind the URB: the trailing bytes have to match the total length
  // that the descriptor itself states.
  ASSERT_EQ(descriptor.size(), wTotalLength(descriptor));
  ASSERT_EQ(config_descriptor_error(descriptor), 0);
  auto tree = ConfigurationDescr::create(urb, descriptor, USB_SPEED_HIGH);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->updateFrom(descriptor));
  ASSERT_TRUE(tree->applyTo(urb));
  packet = setUrbStatus(packet, wdk::USBD_STATUS_SUCCESS);

  // The client parses the answer.
  WUNP_in::Ptr answer = throughParcel(*packet, kDirectionServer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Irp, 41u);
  EXPECT_EQ(answer->Status, 0u);
  EXPECT_EQ(answer->is64, is64);
  UrbView got = selectedUrb(urbAccess(*answer, "client"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.Status(), 0u);
  EXPECT_EQ(got.ConfigurationHandle(), tree->handle());
  UsbdInterfaceInformation control = got.interfaceAt(UrbView::firstInterfaceOffset(is64));
  EXPECT_EQ(control.InterfaceHandle(), tree->interfaceAt(0)->handle);
  EXPECT_EQ(control.Class(), 0x0E);
  // The pipe handle that came back is looked up in the sharing side's tree, as a later transfer
  // from the client would need it to be.
  auto endpoint = tree->findEndpoint(control.PipeHandle(0));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->EndpointAddress, control.EndpointAddress(0));
  EXPECT_EQ(control.EndpointAddress(0), 0x83);
  // The request asked for the default size, and the answer has to carry the concrete value chosen
  // for an interrupt endpoint.
  EXPECT_EQ(control.MaximumTransferSize(0), kDefaultInterruptTransferSize);
  // Records vary in length with their pipes, so the second one is found by adding the first one's
  // Length, not a fixed size.
  UsbdInterfaceInformation streaming = got.interfaceAt(UrbView::firstInterfaceOffset(is64) + control.Length());
  EXPECT_EQ(streaming.InterfaceNumber(), 1);
  EXPECT_EQ(streaming.InterfaceHandle(), tree->interfaceAt(1)->handle);
}

// The cut falls in the descriptor, behind the URB's Length, so the URB still passes its access
// check and only the descriptor is found to be short.
TEST_P(SelectConfigurationExchange, ADescriptorCutInTransitIsRefused) {
  const bool is64 = GetParam();
  WUNP_out request;
  request.is64 = is64;
  request.MajorFunction = wdk::IRP_MJ_INTERNAL_DEVICE_CONTROL;
  request.setIoControlCode(wdk::IOCTL_INTERNAL_USB_SUBMIT_URB);
  auto bytes = clientRequest(is64, fixtures::kMassStorage, {2});
  bytes.resize(bytes.size() - 7);  // the last endpoint descriptor is missing
  request.data = buffer::fromBytes(bytes.data(), bytes.size());

  WUNP_in::Ptr packet = throughParcel(request, kDirectionClient);
  ASSERT_TRUE(packet);
  UrbView view = selectedUrb(urbAccess(*packet, "urb_select_configuration"));
  ASSERT_TRUE(view);
  auto [after, afterBytes] = view.trailing();
  Bytes descriptor(after, afterBytes);
  EXPECT_EQ(config_descriptor_error(descriptor), kDescrPastBuffer);
  const UrbView& urb = view;
  // The records came whole, so the tree is built from them; the cut
  // descriptor cannot complete it.
  auto tree = ConfigurationDescr::create(urb, descriptor, USB_SPEED_HIGH);
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->updateFrom(descriptor));
}

}  // namespace
}  // namespace nuvo
