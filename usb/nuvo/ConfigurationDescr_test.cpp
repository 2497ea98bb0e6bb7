/*
 * Tests that build select-configuration URBs byte by byte, run them through the descriptor tree
 * and check both the tree and the bytes written back. A list of picks becomes interface records
 * followed by the configuration descriptor; the fixture then runs create, updateFrom and applyTo
 * in that order, since the answer needs what updateFrom reads from the descriptor. Tests of
 * refusal stop at the step that should fail. The request owns the bytes and the views write
 * straight into them, so a change made through a view is what the next call sees.
 */
#include "usb/nuvo/ConfigurationDescr.h"

#include <gtest/gtest.h>

#include "tests/support/DescriptorFixtures.h"
#include "usb/nuvo/usb_device_speed.h"
#include "usb/nuvo/wdk/Urb.h"

namespace nuvo {
namespace {

using Descriptor = std::vector<uint8_t>;

// What a client asks for in one interface record.
struct Pick {
  uint8_t number;
  uint8_t alternate;
  uint32_t pipes;
  // Asks for the default: the tree replaces this value with the size for the pipe's type, while
  // another nonzero size is kept.
  uint32_t maxTransferSize = wdk::USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  // Bit 0 makes the client's maxPacketSize count; with it clear, the packet size comes from the
  // endpoint descriptor.
  uint32_t pipeFlags = 0;
  uint16_t maxPacketSize = 0;
};

// A request packet's data for URB_FUNCTION_SELECT_CONFIGURATION as a Windows
// client makes it: the URB with one record per pick, then the descriptor.
struct SelectConfiguration {
  // Works in two passes: the first adds up the record sizes so that the buffer is allocated once,
  // the second fills the records in place through views into it.
  SelectConfiguration(bool is64, const std::vector<Pick>& picks, const Descriptor& descriptor) : is64(is64) {
    size_t length = UrbView::firstInterfaceOffset(is64);
    for (const Pick& p : picks) length += UsbdInterfaceInformation::sizeFor(p.pipes, is64);
    data.assign(length, 0);
    UrbView urb = view();
    // Set before the descriptor is appended, so Length covers the URB alone. descriptor() relies
    // on this to find where the descriptor starts.
    urb.setLength(static_cast<uint16_t>(length));
    urb.setPtr(NUVO_LAYOUT_OFFSET(URB_SELECT_CONFIGURATION, ConfigurationDescriptor, is64), 0x5000);
    size_t offset = UrbView::firstInterfaceOffset(is64);
    for (const Pick& p : picks) {
      UsbdInterfaceInformation entry(data.data() + offset, data.size() - offset, is64);
      // Must be set before the step at the end of the loop, which moves on by this Length; the
      // buffer starts zeroed, so without it the next pick would overwrite this record.
      entry.setLength(static_cast<uint16_t>(UsbdInterfaceInformation::sizeFor(p.pipes, is64)));
      entry.setInterfaceNumber(p.number);
      entry.setAlternateSetting(p.alternate);
      entry.setNumberOfPipes(p.pipes);
      for (uint32_t i = 0; i < p.pipes; ++i) {
        entry.setMaximumTransferSize(i, p.maxTransferSize);
        entry.setPipeFlags(i, p.pipeFlags);
        entry.setMaximumPacketSize(i, p.maxPacketSize);
      }
      offset += entry.Length();
    }
    // May move the buffer, which leaves the views made above dangling. That is why view() and
    // entry() build a new view on each call.
    data.insert(data.end(), descriptor.begin(), descriptor.end());
  }

  // Spans the descriptor bytes too; the header's Length, not the size of the view, marks the end
  // of the URB.
  UrbView view() { return UrbView(data.data(), data.size(), is64); }
  // Follows the current header Length, so a test that changes Length also moves the start of this
  // span.
  Bytes descriptor() { return Bytes(data).subspan(view().Length()); }
  // Walks the records anew on each call. at() throws when the walk finds fewer records, as after a
  // record's Length was set to 0.
  UsbdInterfaceInformation entry(size_t i) {
    auto offsets = interfaceRecordOffsets(view());
    return view().interfaceAt(offsets.at(i));
  }

  bool is64;
  std::vector<uint8_t> data;
};

// The parameter chooses the URB layout: true for 64-bit, false for 32-bit. Handles are 64 bits
// wide in the tree, so comparisons with URB fields go through carried(), which cuts them to 32
// bits for the smaller layout.
class Trees : public ::testing::TestWithParam<bool> {
 protected:
  bool is64() const { return GetParam(); }
  // The handle as the layout carries it.
  uint64_t carried(uint64_t handle) const { return is64() ? handle : static_cast<uint32_t>(handle); }

  // create, updateFrom and applyTo as the server runs them.
  ConfigurationDescr::Ptr select(SelectConfiguration& request, int speed) {
    // Returns null whichever step fails, so a test that must tell the steps apart calls them
    // itself. On success the request's records have been overwritten with the answer.
    auto tree = ConfigurationDescr::create(request.view(), request.descriptor(), speed);
    if (!tree) return nullptr;
    if (!tree->updateFrom(request.descriptor()) || !tree->applyTo(request.view())) return nullptr;
    return tree;
  }
};

INSTANTIATE_TEST_SUITE_P(Layouts, Trees, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Win64" : "Win32"; });

TEST_P(Trees, HidKeyboard) {
  // Interface 0, alternate setting 0, one pipe. Packet size, address, interval and type are left
  // zero, so the values checked below can only have come from the descriptor by way of updateFrom
  // and applyTo.
  SelectConfiguration request(is64(), {{0, 0, 1}}, fixtures::kHidKeyboard);
  auto tree = select(request, USB_SPEED_FULL);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->configurationValue(), 1);
  EXPECT_EQ(tree->descriptor(), fixtures::kHidKeyboard);
  ASSERT_EQ(tree->interfaceCount(), 1u);

  UrbView urb = request.view();
  EXPECT_EQ(urb.ConfigurationHandle(), carried(tree->handle()));
  UsbdInterfaceInformation entry = request.entry(0);
  auto iface = tree->interfaceAt(0);
  EXPECT_EQ(entry.InterfaceHandle(), carried(iface->handle));
  EXPECT_EQ(entry.Class(), 3);
  EXPECT_EQ(entry.SubClass(), 1);
  EXPECT_EQ(entry.Protocol(), 1);
  EXPECT_EQ(entry.MaximumPacketSize(0), 8);
  EXPECT_EQ(entry.EndpointAddress(0), 0x81);
  EXPECT_EQ(entry.Interval(0), 10);
  EXPECT_EQ(entry.PipeType(0), wdk::UsbdPipeTypeInterrupt);
  // The record reached create with pipe type 0 (control), whose default is another size. The
  // interrupt default shows that the size is worked out again once the descriptor has given the
  // real type.
  EXPECT_EQ(entry.MaximumTransferSize(0), kDefaultInterruptTransferSize);
  // Looks up the tree's full handle, not the one in the record, which the 32-bit layout may have
  // shortened.
  auto endpoint = tree->findEndpoint(iface->endpoints[0]->handle);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(entry.PipeHandle(0), carried(endpoint->handle));
  EXPECT_EQ(endpoint->EndpointAddress, 0x81);
  EXPECT_EQ(endpoint->wMaxPacketSize, 8);
  EXPECT_EQ(endpoint->index, 0);
  EXPECT_EQ(endpoint->interface(), iface);
  EXPECT_EQ(iface->configuration(), tree);
  // The descriptor bytes behind the URB are left as they came.
  EXPECT_TRUE(std::equal(fixtures::kHidKeyboard.begin(), fixtures::kHidKeyboard.end(), request.descriptor().begin()));
}

TEST_P(Trees, MassStorage) {
  SelectConfiguration request(is64(), {{0, 0, 2}}, fixtures::kMassStorage);
  auto tree = select(request, USB_SPEED_HIGH);
  ASSERT_TRUE(tree);
  UsbdInterfaceInformation entry = request.entry(0);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(entry.MaximumPacketSize(i), 512);
    EXPECT_EQ(entry.PipeType(i), wdk::UsbdPipeTypeBulk);
    EXPECT_EQ(entry.MaximumTransferSize(i), kDefaultBulkTransferSize);
    auto endpoint = tree->findEndpoint(tree->interfaceAt(0)->endpoints[i]->handle);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->index, i);
    EXPECT_EQ(entry.PipeHandle(i), carried(endpoint->handle));
  }
  // Bit 7 of the address is the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2. The
  // order is that of the endpoint descriptors, which are matched to pipes by position.
  EXPECT_EQ(entry.EndpointAddress(0), 0x81);
  EXPECT_EQ(entry.EndpointAddress(1), 0x02);
  // The handle counter starts at 1, so 0 matches no pipe.
  EXPECT_EQ(tree->findEndpoint(0), nullptr);
  // A valid handle of the wrong kind finds nothing either, because the map is keyed by pipe
  // handles alone.
  EXPECT_EQ(tree->findEndpoint(tree->handle()), nullptr);
}

TEST_P(Trees, SuperSpeedStorageWithCompanions) {
  SelectConfiguration request(is64(), {{0, 0, 2}}, fixtures::kSuperSpeedStorage);
  auto tree = select(request, USB_SPEED_SUPER);
  ASSERT_TRUE(tree);
  UsbdInterfaceInformation entry = request.entry(0);
  EXPECT_EQ(entry.MaximumPacketSize(0), 1024);
  // In USB 3 a companion descriptor follows each endpoint descriptor, so the second endpoint does
  // not directly follow the first. Right values for pipe 1 show that the walk steps over what lies
  // between.
  EXPECT_EQ(entry.MaximumPacketSize(1), 1024);
  EXPECT_EQ(entry.EndpointAddress(1), 0x02);
  EXPECT_EQ(entry.MaximumTransferSize(1), kDefaultBulkTransferSize);
}

TEST_P(Trees, CameraSelectsItsStreamingAlternateSetting) {
  SelectConfiguration request(is64(), {{0, 0, 1}, {1, 0, 0}}, fixtures::kCamera);
  auto tree = select(request, USB_SPEED_HIGH);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->interfaceCount(), 2u);
  EXPECT_EQ(request.entry(0).Class(), 0x0E);
  EXPECT_EQ(request.entry(0).MaximumPacketSize(0), 16);
  EXPECT_EQ(request.entry(1).SubClass(), 2);
  EXPECT_TRUE(tree->interfaceAt(1)->endpoints.empty());

  // SELECT_INTERFACE for interface 1, alternate 1, sent with no pipes: the
  // node takes its endpoint from the stored descriptor.
  std::vector<uint8_t> selectInterface(UrbView::selectInterfaceOffset(is64()) + UsbdInterfaceInformation::sizeFor(0, is64()));
  UrbView si(selectInterface.data(), selectInterface.size(), is64());
  si.setLength(static_cast<uint16_t>(selectInterface.size()));
  UsbdInterfaceInformation sent = si.selectedInterface();
  sent.setInterfaceNumber(1);
  sent.setAlternateSetting(1);
  // The tree is passed as owner because the endpoint's packet and transfer sizes depend on its
  // speed. The new node is not part of the tree until replaceIface.
  auto node = InterfaceDescr::create(tree, sent);
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->updateFrom(tree->descriptor()));
  ASSERT_EQ(node->endpoints.size(), 1u);
  const auto& iso = *node->endpoints[0];
  EXPECT_EQ(iso.pipeType, wdk::UsbdPipeTypeIsochronous);
  EXPECT_EQ(iso.EndpointAddress, 0x81);
  // The raw value is kept beside the computed one. Bits 0 to 10 of 0x1400 give 0x400, or 1024
  // bytes; bits 11 and 12 give 2 extra transactions, so 3 in all.
  EXPECT_EQ(iso.wMaxPacketSize, 0x1400);
  EXPECT_EQ(iso.MaximumPacketSize, 3072);  // 3 x 1024 per microframe
  EXPECT_EQ(iso.MaximumTransferSize, kDefaultIsochTransferSizeHigh);
  EXPECT_EQ(node->Class, 0x0E);

  // Matches by interface number alone, so alternate 1 takes the place of alternate 0. The returned
  // pointer keeps the old node alive for the checks.
  auto old = tree->replaceIface(node);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->AlternateSetting, 0);
  EXPECT_EQ(tree->findInterface(1), node);
  EXPECT_EQ(tree->findInterface(1, 0), nullptr);
  // Compares addresses: the rebuilt map must lead to the very endpoint object the node holds, not
  // to an equal copy.
  EXPECT_EQ(tree->findEndpoint(iso.handle).get(), &iso);
  // Rebuilding the map for interface 1 must not lose the pipes of interface 0.
  EXPECT_TRUE(tree->findEndpoint(tree->interfaceAt(0)->endpoints[0]->handle));

  // The answer carries the interface as the tree knows it.
  std::vector<uint8_t> record;
  ASSERT_TRUE(node->asInterface(record, is64()));
  // A header of 24 bytes plus one pipe of 24 in the 64-bit layout, 16 plus 20 in the 32-bit one.
  EXPECT_EQ(record.size(), is64() ? 48u : 36u);
  UsbdInterfaceInformation answer(record.data(), record.size(), is64());
  EXPECT_EQ(answer.Length(), record.size());
  EXPECT_EQ(answer.InterfaceNumber(), 1);
  EXPECT_EQ(answer.AlternateSetting(), 1);
  EXPECT_EQ(answer.NumberOfPipes(), 1u);
  EXPECT_EQ(answer.InterfaceHandle(), carried(node->handle));
  EXPECT_EQ(answer.MaximumPacketSize(0), 3072);
  EXPECT_EQ(answer.PipeHandle(0), carried(iso.handle));
  EXPECT_EQ(answer.PipeType(0), wdk::UsbdPipeTypeIsochronous);

  // An alternate setting that is not in the descriptor.
  sent.setAlternateSetting(2);
  auto missing = InterfaceDescr::create(tree, sent);
  // create reads the record and not the descriptor, so an unknown alternate setting still yields a
  // node; the search in updateFrom is what refuses it.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->updateFrom(tree->descriptor()));
}

TEST_P(Trees, ASecondSelectionHandsOutNewHandles) {
  SelectConfiguration first(is64(), {{0, 0, 2}}, fixtures::kMassStorage);
  auto tree1 = select(first, USB_SPEED_HIGH);
  SelectConfiguration second(is64(), {{0, 0, 2}}, fixtures::kMassStorage);
  auto tree2 = select(second, USB_SPEED_HIGH);
  ASSERT_TRUE(tree1 && tree2);
  EXPECT_GT(tree2->handle(), tree1->handle());
  // A pipe handle kept from the first selection must find nothing in the second tree, or a late
  // request would reach the wrong endpoint.
  for (const auto& endpoint : tree1->interfaceAt(0)->endpoints) EXPECT_EQ(tree2->findEndpoint(endpoint->handle), nullptr);
  EXPECT_NE(second.entry(0).PipeHandle(0), first.entry(0).PipeHandle(0));
}

TEST_P(Trees, DroppingTheConfigurationDropsTheTree) {
  SelectConfiguration request(is64(), {{0, 0, 1}}, fixtures::kHidKeyboard);
  auto tree = select(request, USB_SPEED_FULL);
  ASSERT_TRUE(tree);
  // Held weakly, so that tree stays the one strong reference to the configuration and reset()
  // shows whether the children keep it alive.
  std::weak_ptr<EndpointDescr> endpoint = tree->interfaceAt(0)->endpoints[0];
  std::weak_ptr<ConfigurationDescr> weak = tree;
  tree.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(endpoint.expired());
}

TEST_P(Trees, RecordsThatDoNotFitTheDescriptorOrTheBytes) {
  // Record count differs from bNumInterfaces.
  SelectConfiguration twoForOne(is64(), {{0, 0, 1}, {1, 0, 0}}, fixtures::kHidKeyboard);
  EXPECT_EQ(ConfigurationDescr::create(twoForOne.view(), twoForOne.descriptor(), 2), nullptr);

  // NumberOfPipes far beyond the record's bytes.
  SelectConfiguration huge(is64(), {{0, 0, 1}}, fixtures::kHidKeyboard);
  // The size check must hold for huge counts: in 32-bit arithmetic the 64-bit layout's 24 + 24 *
  // 0xFFFFFFFF wraps to 0, which would seem to fit.
  huge.entry(0).setNumberOfPipes(0xFFFFFFFF);
  EXPECT_EQ(ConfigurationDescr::create(huge.view(), huge.descriptor(), 2), nullptr);

  // A record of Length 0.
  SelectConfiguration zero(is64(), {{0, 0, 1}}, fixtures::kHidKeyboard);
  // Such a record would keep the walk in place, so the walk reports no records, and none does not
  // match the descriptor's one interface.
  zero.entry(0).setLength(0);
  EXPECT_EQ(ConfigurationDescr::create(zero.view(), zero.descriptor(), 2), nullptr);

  // The URB Length cuts the pipe record; the view stops there.
  SelectConfiguration cut(is64(), {{0, 0, 2}}, fixtures::kMassStorage);
  UrbView urb = cut.view();
  urb.setLength(static_cast<uint16_t>(urb.Length() - 4));
  // The descriptor still starts at the old end of the URB, so the 4 bytes taken off Length are
  // added back here. Only the last pipe record is cut.
  EXPECT_EQ(ConfigurationDescr::create(urb, Bytes(cut.data).subspan(urb.Length() + 4), 3), nullptr);

  // URB bytes end inside the records (data shorter than the URB's Length).
  SelectConfiguration shortData(is64(), {{0, 0, 2}}, {});
  // Here the header's Length is intact and the buffer is 10 bytes short, so the bound has to come
  // from the view's size as well as from Length.
  UrbView truncated(shortData.data.data(), shortData.data.size() - 10, is64());
  EXPECT_EQ(ConfigurationDescr::create(truncated, fixtures::kMassStorage, 3), nullptr);

  // A descriptor that is no configuration descriptor at all.
  SelectConfiguration noDescriptor(is64(), {{0, 0, 1}}, {});
  EXPECT_EQ(ConfigurationDescr::create(noDescriptor.view(), noDescriptor.descriptor(), 2), nullptr);

  // A wTotalLength below the configuration descriptor's own 9 bytes: no tree
  // with a descriptor too short to hold bConfigurationValue.
  for (uint8_t total : {1, 5, 8}) {
    Descriptor shortTotal = fixtures::kHidKeyboard;
    shortTotal[2] = total;
    SelectConfiguration request(is64(), {{0, 0, 1}}, shortTotal);
    EXPECT_EQ(ConfigurationDescr::create(request.view(), request.descriptor(), 2), nullptr) << int{total};
    SelectConfiguration fine(is64(), {{0, 0, 1}}, fixtures::kHidKeyboard);
    auto tree = ConfigurationDescr::create(fine.view(), fine.descriptor(), 2);
    ASSERT_TRUE(tree);
    // updateFrom takes a descriptor of its own, so it has to refuse the short total even on a tree
    // that create built from good bytes.
    EXPECT_FALSE(tree->updateFrom(shortTotal)) << int{total};
  }
}

TEST_P(Trees, HundredTwentySevenRecordsCountAsNone) {
  // 126 is the largest count accepted, one below kMaxInterfaceRecords. The picks share one
  // interface number, as the walk looks at lengths and not at numbers.
  std::vector<Pick> picks(126, Pick{0, 0, 0});
  SelectConfiguration many(is64(), picks, {});
  EXPECT_EQ(interfaceRecordOffsets(many.view()).size(), 126u);
  picks.push_back(Pick{0, 0, 0});
  SelectConfiguration tooMany(is64(), picks, {});
  EXPECT_TRUE(interfaceRecordOffsets(tooMany.view()).empty());
}

TEST_P(Trees, UpdateFromRefusesATreeThatDoesNotMatchItsDescriptor) {
  SelectConfiguration wrongPipes(is64(), {{0, 0, 2}}, fixtures::kHidKeyboard);
  auto tree = ConfigurationDescr::create(wrongPipes.view(), wrongPipes.descriptor(), 2);
  // create compares the number of records with bNumInterfaces but not the pipe counts, so this
  // tree exists and the mismatch shows in updateFrom.
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->updateFrom(fixtures::kHidKeyboard));

  SelectConfiguration wrongAlternate(is64(), {{0, 1, 1}}, fixtures::kHidKeyboard);
  tree = ConfigurationDescr::create(wrongAlternate.view(), wrongAlternate.descriptor(), 2);
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->updateFrom(fixtures::kHidKeyboard));

  SelectConfiguration fine(is64(), {{0, 0, 1}}, fixtures::kHidKeyboard);
  tree = ConfigurationDescr::create(fine.view(), fine.descriptor(), 2);
  ASSERT_TRUE(tree);
  Descriptor otherValue = fixtures::kHidKeyboard;
  // Offset 5 is bConfigurationValue; the tree was created with 1.
  otherValue[5] = 2;
  EXPECT_FALSE(tree->updateFrom(otherValue));
  Descriptor zeroLength = fixtures::kHidKeyboard;
  // Offset 18 follows the 9-byte configuration and 9-byte interface descriptors, so this clears
  // the next descriptor's bLength. A walk stepping by it would never move on.
  zeroLength[18] = 0;
  EXPECT_FALSE(tree->updateFrom(zeroLength));
  // The refused calls leave the tree usable: the matching descriptor is still accepted afterwards.
  EXPECT_TRUE(tree->updateFrom(fixtures::kHidKeyboard));
}

TEST_P(Trees, ChangeMaxPacketKeepsTheClientsPacketSize) {
  // Both pipes ask for a transfer size of 4096 and a packet size of 64, where the descriptor says
  // 512.
  SelectConfiguration request(is64(), {{0, 0, 2, 4096, wdk::USBD_PF_CHANGE_MAX_PACKET, 64}}, fixtures::kMassStorage);
  auto tree = select(request, USB_SPEED_HIGH);
  ASSERT_TRUE(tree);
  const auto& endpoint = *tree->interfaceAt(0)->endpoints[0];
  EXPECT_TRUE(endpoint.changeMaxPacket);
  EXPECT_EQ(endpoint.MaximumPacketSize, 64);
  EXPECT_EQ(endpoint.MaximumTransferSize, 4096u);  // asked for, so no default
  EXPECT_EQ(request.entry(0).MaximumPacketSize(0), 64);

  // applyTo refuses a record whose flags or packet size disagree.
  request.entry(0).setPipeFlags(0, 0);
  EXPECT_FALSE(tree->applyTo(request.view()));
  // The flag is put back first, so that the packet size, 32 against the tree's 64, is the one
  // thing that differs in the next check.
  request.entry(0).setPipeFlags(0, wdk::USBD_PF_CHANGE_MAX_PACKET);
  request.entry(0).setMaximumPacketSize(0, 32);
  EXPECT_FALSE(tree->applyTo(request.view()));

  // Such an interface cannot be written out with PipeFlags 0.
  std::vector<uint8_t> record;
  EXPECT_FALSE(tree->interfaceAt(0)->asInterface(record, is64()));
  EXPECT_TRUE(record.empty());
}

TEST_P(Trees, HighBandwidthPacketSizeDependsOnSpeed) {
  // One isochronous endpoint with wMaxPacketSize 0x0C00 (2 x 1024 at high speed).
  const Descriptor d = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00,
                        0x01, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x01, 0x00, 0x0C, 0x01};
  struct Case {
    int speed;
    uint16_t packet;
    uint32_t transfer;
  };
  // In 0x0C00 the low 11 bits are 1024 and bits 11 and 12 hold 1, giving 2 x 1024 = 2048 at high
  // speed. At full speed the field is taken whole: 0x0C00 is 3072. An unknown speed follows high
  // speed for the packet size but gets the smaller transfer default.
  const Case cases[] = {{USB_SPEED_HIGH, 2048, kDefaultIsochTransferSizeHigh},
                        {USB_SPEED_FULL, 3072, kDefaultIsochTransferSize},
                        {USB_SPEED_UNKNOWN, 2048, kDefaultIsochTransferSize}};  // unknown counts as high
  for (const Case& c : cases) {
    SelectConfiguration request(is64(), {{0, 0, 1}}, d);
    auto tree = select(request, c.speed);
    ASSERT_TRUE(tree) << c.speed;
    EXPECT_EQ(request.entry(0).MaximumPacketSize(0), c.packet) << c.speed;
    EXPECT_EQ(request.entry(0).MaximumTransferSize(0), c.transfer) << c.speed;
  }
}

TEST_P(Trees, AsInterfaceWithoutEndpoints) {
  SelectConfiguration request(is64(), {{0, 0, 1}, {1, 0, 0}}, fixtures::kCamera);
  auto tree = select(request, USB_SPEED_HIGH);
  ASSERT_TRUE(tree);
  std::vector<uint8_t> record;
  ASSERT_TRUE(tree->interfaceAt(1)->asInterface(record, is64()));
  // Just the record header, with no room for a pipe.
  EXPECT_EQ(record.size(), is64() ? 24u : 16u);
}

TEST(TreeDefaults, TransferSizesByPipeType) {
  struct Case {
    uint32_t type;
    uint8_t address;
    uint32_t asked;
    uint32_t want;
  };
  // Control pipes differ by address: endpoint 0 gets 4096, others 65536. Both 0 and 0xFFFFFFFF ask
  // for the default, 8192 is kept, and an unknown type such as 7 has no default, so its 0 stays.
  const Case cases[] = {
      {wdk::UsbdPipeTypeControl, 0x00, 0, kDefaultControlTransferSize},
      {wdk::UsbdPipeTypeControl, 0x03, 0xFFFFFFFF, kDefaultOtherControlTransferSize},
      {wdk::UsbdPipeTypeBulk, 0x81, 0xFFFFFFFF, kDefaultBulkTransferSize},
      {wdk::UsbdPipeTypeBulk, 0x81, 8192, 8192},
      {wdk::UsbdPipeTypeInterrupt, 0x81, 0, kDefaultInterruptTransferSize},
      {wdk::UsbdPipeTypeIsochronous, 0x81, 0, 0},  // no owner: left as it is
      {7, 0x81, 0, 0},
  };
  for (const Case& c : cases) {
    uint8_t bytes[64] = {};
    UsbdInterfaceInformation entry(bytes, sizeof bytes, true);
    entry.setPipeType(0, c.type);
    entry.setEndpointAddress(0, c.address);
    entry.setMaximumTransferSize(0, c.asked);
    // The empty owner leaves the speed unknown, which matters for the isochronous case alone,
    // since its default depends on speed.
    auto endpoint = EndpointDescr::create({}, 0, entry, 0);
    EXPECT_EQ(endpoint->MaximumTransferSize, c.want) << c.type << " " << c.asked;
  }
}

TEST(TreeDescriptor, RebuiltDescriptorPassesTheWalker) {
  SelectConfiguration request(true, {{0, 0, 1}, {1, 0, 0}}, fixtures::kCamera);
  auto tree = ConfigurationDescr::create(request.view(), request.descriptor(), USB_SPEED_HIGH);
  ASSERT_TRUE(tree && tree->updateFrom(request.descriptor()));
  std::vector<uint8_t> rebuilt = tree->asConfigDescriptor();
  // Configuration, interface 0, its endpoint, interface 1: 34 bytes. The result holds the selected
  // settings, so the camera's streaming alternate setting 1 is absent.
  ASSERT_EQ(rebuilt.size(), 9u + 9 + 7 + 9);
  EXPECT_EQ(count_config_interfaces(rebuilt), 2);
  EXPECT_EQ(rebuilt[5], 1);                      // bConfigurationValue
  // The endpoint descriptor starts at 9 + 9 = 18; its address is at offset 2 and the low byte of
  // its packet size at offset 4.
  EXPECT_EQ(rebuilt[9 + 9 + 2], 0x83);           // the interrupt endpoint
  EXPECT_EQ(rebuilt[9 + 9 + 4], 16);             // its wMaxPacketSize
}

TEST(TreePrinters, OneLinePerTree) {
  SelectConfiguration request(true, {{0, 0, 1}}, fixtures::kHidKeyboard);
  auto tree = ConfigurationDescr::create(request.view(), request.descriptor(), USB_SPEED_FULL);
  ASSERT_TRUE(tree && tree->updateFrom(request.descriptor()));
  const auto& iface = *tree->interfaceAt(0);
  const auto& endpoint = *iface.endpoints[0];
  char want[512];
  // The handles come from a process-wide counter and depend on which tests ran before, so they are
  // read from the tree. Address 129 is 0x81, shown again as endpoint number 1, and the trailing
  // space is part of the output.
  std::snprintf(want, sizeof want,
                "CONFIGURATION #1(Handle %#llx, Interfaces 1) INTERFACE #0(Handle %#llx, AlternateSetting 0, Class "
                "0x3, SubClass 0x1, Protocol 0x1, Endpoints 1) ENDPOINT(Handle %#llx, EndpointAddress 129(#1), INT "
                "IN, MaxTransferSize 4194304, MaxPacketSize 8(wMaxPacketSize 8), Interval 10) ",
                static_cast<unsigned long long>(tree->handle()), static_cast<unsigned long long>(iface.handle),
                static_cast<unsigned long long>(endpoint.handle));
  EXPECT_EQ(tree->toString(), want);
}

}  // namespace
}  // namespace nuvo
