// A device id text parsed once and shared: the automatic reconnection keys
// its work by these objects (through FQIDCache) instead of re-parsing texts.
#pragma once

#include <memory>
#include <string>

namespace nexalis {

class UniFQID : public std::enable_shared_from_this<UniFQID> {
 public:
  using Ptr = std::shared_ptr<UniFQID>;

  enum Kind : int {
    kUsb = 0,    // a USB device text that parsed
    kCom = 1,    // "COM/" with a non-empty port name
    kOther = 2,  // any other text
  };

  // Parses the text; never fails (a text that does not parse is kCom or kOther).
  static Ptr Create(const std::string& id);

  // This object when it is not kUsb or already has this extra; otherwise a
  // new object equal to this one but for its extra (full and short id stay).
  Ptr WithExtra(const std::string& extra);

  int GetKind() const { return kind_; }
  // The text the object was made from.
  const std::string& GetFullId() const { return full_id_; }
  // kUsb: the canonical 30-character text of vid, pid and rev; else the full id.
  const std::string& GetShortId() const { return short_id_; }
  // kUsb: the parsed serial and extra; else empty.
  const std::string& GetSerial() const { return serial_; }
  const std::string& GetExtra() const { return extra_; }

 private:
  struct Token {};  // objects are made only by Create and WithExtra

 public:
  UniFQID(Token, int kind, std::string full_id, std::string short_id, std::string serial, std::string extra);
  UniFQID(const UniFQID&) = delete;
  UniFQID& operator=(const UniFQID&) = delete;

 private:
  const int kind_;
  const std::string full_id_;
  const std::string short_id_;
  const std::string serial_;
  const std::string extra_;
};

}  // namespace nexalis
