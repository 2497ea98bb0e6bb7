// The tree of the configuration that the using computer selected: one
// nuvo::ConfigurationDescr with its nuvo::InterfaceDescr (one per selected
// alternate setting), each with its nuvo::EndpointDescr. The tree hands out
// the configuration, interface and pipe handles that go back in the
// URB_FUNCTION_SELECT_CONFIGURATION answer, keeps each pipe's attributes and
// maps a pipe handle back to its endpoint.
//
// The server translator builds a tree from a select-configuration URB
// (create), checks and completes it from the configuration descriptor
// (updateFrom) and writes the handles and pipe attributes into the URB
// (applyTo); it keeps the tree as its current configuration. Children point
// to their owners weakly, so dropping the configuration drops the tree.
// A tree lives on the hub's work loop; it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "usb/nuvo/Urb.h"
#include "usb/nuvo/UsbDescriptors.h"

namespace nuvo {

class ConfigurationDescr;
class InterfaceDescr;

// The next handle of the process-wide counter (the first is 1).
uint64_t nextDescrHandle();

// Default MaximumTransferSize by pipe type (bytes).
constexpr uint32_t kDefaultControlTransferSize = 4096;       // endpoint 0
constexpr uint32_t kDefaultOtherControlTransferSize = 65536;
constexpr uint32_t kDefaultIsochTransferSizeHigh = 1024;     // high-speed device
constexpr uint32_t kDefaultIsochTransferSize = 256;
constexpr uint32_t kDefaultBulkTransferSize = 0x344000;
constexpr uint32_t kDefaultInterruptTransferSize = 0x400000;

// A SELECT_CONFIGURATION URB with this many interface records or more counts
// as having none.
constexpr size_t kMaxInterfaceRecords = 127;

class EndpointDescr {
 public:
  using Ptr = std::shared_ptr<EndpointDescr>;

  // From pipe record `i` of an interface record; the default transfer size
  // rule runs unforced.
  static Ptr create(const std::weak_ptr<InterfaceDescr>& owner, uint8_t index, const UsbdInterfaceInformation& entry,
                    size_t i);

  // From an endpoint descriptor (at least 7 bytes).
  void updateFrom(Bytes endpointDescriptor);
  // Writes MaximumPacketSize, MaximumTransferSize, EndpointAddress, Interval,
  // PipeType and PipeHandle into pipe record `i`; false when its PipeFlags
  // bit 0 differs from change-max-packet or, with it set, its
  // MaximumPacketSize differs from ours.
  bool applyTo(const UsbdInterfaceInformation& entry, size_t i) const;
  // The default MaximumTransferSize for the pipe type; unless forced only
  // when the current value is 0 or 0xFFFFFFFF.
  void applyDefaultTransferSize(bool force);
  std::string toString() const;

  std::shared_ptr<InterfaceDescr> interface() const { return interface_.lock(); }
  uint8_t index = 0;  // position in the interface; the device layer's pipe index
  uint64_t handle = 0;
  uint16_t wMaxPacketSize = 0;  // raw descriptor value; 0 until applied
  uint16_t MaximumPacketSize = 0;
  uint32_t MaximumTransferSize = 0;
  uint8_t EndpointAddress = 0;
  uint8_t Interval = 0;
  uint32_t pipeType = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
  bool changeMaxPacket = false;
  bool defaultTransferSize = false;

 private:
  // The owning configuration's speed; -1 when the owners are gone.
  int ownerSpeed() const;

  std::weak_ptr<InterfaceDescr> interface_;
};

class InterfaceDescr : public std::enable_shared_from_this<InterfaceDescr> {
 public:
  using Ptr = std::shared_ptr<InterfaceDescr>;

  // From an interface record with its NumberOfPipes endpoints; none when a
  // pipe record lies outside the record's bytes.
  static Ptr create(const std::weak_ptr<ConfigurationDescr>& owner, const UsbdInterfaceInformation& entry);

  // SELECT_INTERFACE: finds this alternate setting in a whole configuration
  // descriptor and updates from it; with no endpoints yet, makes them from
  // the descriptor (MaximumTransferSize by default).
  bool updateFrom(Bytes configDescriptor);
  // Updates from the interface descriptor at `offset` of a configuration
  // descriptor: numbers and endpoint count must match; copies the class codes
  // and gives the i-th endpoint descriptor after it to the i-th endpoint.
  bool updateFromInterface(Bytes configDescriptor, size_t offset);
  // Writes handle, class codes and pipes into an interface record whose
  // number, alternate setting and NumberOfPipes match.
  bool applyTo(const UsbdInterfaceInformation& entry) const;
  // A whole USBD_INTERFACE_INFORMATION for this interface in the layout
  // chosen; empty on failure.
  bool asInterface(std::vector<uint8_t>& bytes, bool is64) const;
  std::string toString() const;

  std::shared_ptr<ConfigurationDescr> configuration() const { return configuration_.lock(); }
  uint8_t InterfaceNumber = 0;
  uint8_t AlternateSetting = 0;
  uint8_t Class = 0;
  uint8_t SubClass = 0;
  uint8_t Protocol = 0;
  uint64_t handle = 0;
  std::vector<EndpointDescr::Ptr> endpoints;

 private:
  std::weak_ptr<ConfigurationDescr> configuration_;
};

class ConfigurationDescr : public std::enable_shared_from_this<ConfigurationDescr> {
 public:
  using Ptr = std::shared_ptr<ConfigurationDescr>;

  static constexpr size_t kPipeMapBuckets = 60;

  // Builds the tree from a SELECT_CONFIGURATION URB and its configuration
  // descriptor; none when the URB's interface records do not match the
  // descriptor's bNumInterfaces or do not hold their pipes.
  static Ptr create(const UrbView& urb, Bytes descriptor, int speed);

  // Checks the tree against the descriptor and copies its attributes in.
  bool updateFrom(Bytes descriptor);
  // Writes the handles and pipe attributes into the URB.
  bool applyTo(const UrbView& urb) const;
  // A configuration descriptor rebuilt from the tree; empty unless valid.
  std::vector<uint8_t> asConfigDescriptor() const;
  // The interface with that number and alternate setting (-1: any).
  InterfaceDescr::Ptr findInterface(uint8_t number, int alternate = -1) const;
  // Puts `iface` in place of the interface of its number, rebuilds the pipe
  // map and returns the old one; none (and no change) when there is none.
  InterfaceDescr::Ptr replaceIface(const InterfaceDescr::Ptr& iface);
  EndpointDescr::Ptr findEndpoint(uint64_t pipeHandle) const;
  InterfaceDescr::Ptr interfaceAt(size_t i) const { return i < interfaces_.size() ? interfaces_[i] : nullptr; }
  size_t interfaceCount() const { return interfaces_.size(); }
  const std::vector<uint8_t>& descriptor() const { return descriptor_; }
  int speed() const { return speed_; }
  uint8_t configurationValue() const { return configurationValue_; }
  uint64_t handle() const { return handle_; }
  std::string toString() const;

 private:
  ConfigurationDescr() = default;
  void rebuildPipeMap();

  int speed_ = 0;
  uint8_t configurationValue_ = 0;
  uint64_t handle_ = 0;
  std::vector<uint8_t> descriptor_;
  std::vector<InterfaceDescr::Ptr> interfaces_;
  std::unordered_map<uint64_t, std::weak_ptr<EndpointDescr>> pipes_;
};

// Offsets of the interface records of a SELECT_CONFIGURATION URB, stepping by
// each record's Length inside the URB's header Length; empty when there are
// kMaxInterfaceRecords or more (or a record's Length would not move on).
std::vector<size_t> interfaceRecordOffsets(const UrbView& urb);

}  // namespace nuvo
