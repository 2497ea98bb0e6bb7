// The kernel's object model: reference-counted objects with class names, the
// value and collection classes that properties and matching dictionaries are
// made of, and the class factory that turns a class name into an object.
//
// Kernel code is written as for the kernel: `OSNumber::withNumber(...)` gives
// a creating reference that the caller releases; collections retain what
// they hold; getters do not retain. `OSPtr` holds a reference for C++ code
// that prefers not to count by hand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/usbdev/IOReturn.h"

namespace nxkernel {

// The platform's result codes, one table for the kernel and the user side.
using IOReturn = nxplatform::usbdev::IOReturn;
using IOOptionBits = uint32_t;
using kern_return_t = int;

using nxplatform::usbdev::kIOReturnSuccess;
using nxplatform::usbdev::kIOReturnError;
using nxplatform::usbdev::kIOReturnNoMemory;
using nxplatform::usbdev::kIOReturnNoResources;
using nxplatform::usbdev::kIOReturnNoDevice;
using nxplatform::usbdev::kIOReturnNotPrivileged;
using nxplatform::usbdev::kIOReturnBadArgument;
using nxplatform::usbdev::kIOReturnExclusiveAccess;
using nxplatform::usbdev::kIOReturnUnsupported;
using nxplatform::usbdev::kIOReturnNotOpen;
using nxplatform::usbdev::kIOReturnBusy;
using nxplatform::usbdev::kIOReturnTimeout;
using nxplatform::usbdev::kIOReturnOffline;
using nxplatform::usbdev::kIOReturnNotReady;
using nxplatform::usbdev::kIOReturnNotAttached;
using nxplatform::usbdev::kIOReturnNotPermitted;
using nxplatform::usbdev::kIOReturnAborted;
using nxplatform::usbdev::kIOReturnNotFound;

// Messages a service sends its clients and interested parties.
constexpr uint32_t kIOMessageServiceIsTerminated = 0xe0000010;
constexpr uint32_t kIOMessageServiceIsRequestingClose = 0xe0000100;
constexpr uint32_t kIOMessageServiceIsAttemptingOpen = 0xe0000101;
constexpr uint32_t kIOMessageServiceWasClosed = 0xe0000110;
constexpr uint32_t kIOMessageDeviceHasPoweredOn = 0xe0000230;

class OSObject;

// Declares the class's name and its base: put at the top of every kernel
// class body. It gives `super`, `getClassName()` and the link that lets
// `conformsTo` and matching walk the class chain. It leaves the access at
// private, as a class body starts.
#define NX_KERNEL_CLASS(ClassName, SuperClass)                                    \
 public:                                                                          \
  using super = SuperClass;                                                       \
  [[maybe_unused]] static constexpr const char* kClassName = #ClassName;          \
  const char* getClassName() const override { return #ClassName; }                \
                                                                                  \
 protected:                                                                       \
  bool conformsToClassName(std::string_view name_) const override {               \
    return name_ == #ClassName || SuperClass::conformsToClassName(name_);         \
  }                                                                               \
                                                                                  \
 private:

// The root of every kernel object: an atomic count that starts at 1 with the
// creating reference; the last release runs `free()` and deletes the object.
class OSObject {
 public:
  static constexpr const char* kClassName = "OSObject";

  OSObject();
  OSObject(const OSObject&) = delete;
  OSObject& operator=(const OSObject&) = delete;

  void retain() const;
  void release() const;
  int getRetainCount() const;

  virtual bool init();
  // Identity; value classes compare their values.
  virtual bool isEqualTo(const OSObject* other) const;
  virtual const char* getClassName() const;
  // Whether the object is of the named class or derives from it.
  bool conformsTo(std::string_view className) const;

 protected:
  virtual ~OSObject();
  // Runs once, when the last reference goes, before the object is deleted.
  virtual void free();
  virtual bool conformsToClassName(std::string_view name) const;
  // For objects shared for the process's lifetime: no release frees them.
  void makeImmortal() { retainCount_.store(1 << 30); }

 private:
  mutable std::atomic<int> retainCount_{1};
};

// A counted reference: copies retain, destruction releases.
template <class T>
class OSPtr {
 public:
  OSPtr() = default;
  OSPtr(std::nullptr_t) {}
  // Takes over a creating reference (no retain).
  static OSPtr adopt(T* object) {
    OSPtr p;
    p.object_ = object;
    return p;
  }
  // Adds a reference of its own.
  static OSPtr retain(T* object) {
    if (object) object->retain();
    return adopt(object);
  }
  OSPtr(const OSPtr& other) : object_(other.object_) {
    if (object_) object_->retain();
  }
  OSPtr(OSPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  OSPtr(const OSPtr<U>& other) : object_(other.get()) {
    if (object_) object_->retain();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  OSPtr(OSPtr<U>&& other) noexcept : object_(other.detach()) {}
  OSPtr& operator=(OSPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~OSPtr() {
    if (object_) object_->release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up the reference without releasing it.
  T* detach() { return std::exchange(object_, nullptr); }
  void reset() { OSPtr().swap(*this); }
  void swap(OSPtr& other) noexcept { std::swap(object_, other.object_); }

  friend bool operator==(const OSPtr& a, const OSPtr& b) { return a.object_ == b.object_; }
  friend bool operator==(const OSPtr& a, std::nullptr_t) { return a.object_ == nullptr; }

 private:
  T* object_ = nullptr;
};

// Null-safe checked down-cast.
template <class T>
T* OSDynamicCast(const OSObject* object) {
  return dynamic_cast<T*>(const_cast<OSObject*>(object));
}
template <class T, class U>
T* OSDynamicCast(const OSPtr<U>& object) {
  return OSDynamicCast<T>(static_cast<const OSObject*>(object.get()));
}

// Releases and clears a raw reference, as kernel code does in free().
template <class T>
void OSSafeReleaseNULL(T*& object) {
  if (object) object->release();
  object = nullptr;
}

// ---- values ----

class OSNumber : public OSObject {
  NX_KERNEL_CLASS(OSNumber, OSObject)
 public:
  // `bits`: 8, 16, 32 or 64; the value is cut to that width.
  static OSNumber* withNumber(uint64_t value, unsigned bits);
  uint8_t unsigned8BitValue() const { return static_cast<uint8_t>(value_); }
  uint16_t unsigned16BitValue() const { return static_cast<uint16_t>(value_); }
  uint32_t unsigned32BitValue() const { return static_cast<uint32_t>(value_); }
  uint64_t unsigned64BitValue() const { return value_; }
  unsigned numberOfBits() const { return bits_; }
  unsigned numberOfBytes() const { return (bits_ + 7) / 8; }
  void setValue(uint64_t value);
  // Equal when the values are (whatever the widths).
  bool isEqualTo(const OSObject* other) const override;
  bool isEqualTo(uint64_t value) const { return value_ == value; }

 private:
  uint64_t value_ = 0;
  unsigned bits_ = 64;
};

class OSString : public OSObject {
  NX_KERNEL_CLASS(OSString, OSObject)
 public:
  static OSString* withCString(const char* text);
  static OSString* withString(const OSString* text);
  const char* getCStringNoCopy() const { return text_.c_str(); }
  unsigned getLength() const { return static_cast<unsigned>(text_.size()); }
  const std::string& str() const { return text_; }
  bool isEqualTo(const OSObject* other) const override;
  bool isEqualTo(const char* text) const { return text && text_ == text; }

 private:
  std::string text_;
};

class OSBoolean : public OSObject {
  NX_KERNEL_CLASS(OSBoolean, OSObject)
 public:
  // The two shared instances (never freed).
  static OSBoolean* withBoolean(bool value);
  bool isTrue() const { return value_; }
  bool isFalse() const { return !value_; }
  bool getValue() const { return value_; }
  bool isEqualTo(const OSObject* other) const override;

 private:
  friend struct OSBooleanInstances;
  bool value_ = false;
};

extern OSBoolean* const kOSBooleanTrue;
extern OSBoolean* const kOSBooleanFalse;

class OSData : public OSObject {
  NX_KERNEL_CLASS(OSData, OSObject)
 public:
  static OSData* withBytes(const void* bytes, unsigned length);
  static OSData* withCapacity(unsigned capacity);
  bool appendBytes(const void* bytes, unsigned length);
  const void* getBytesNoCopy() const { return bytes_.data(); }
  unsigned getLength() const { return static_cast<unsigned>(bytes_.size()); }
  bool isEqualTo(const OSObject* other) const override;

 private:
  std::vector<uint8_t> bytes_;
};

// ---- collections (not thread-safe, as in the kernel: the owner locks) ----

class OSArray : public OSObject {
  NX_KERNEL_CLASS(OSArray, OSObject)
 public:
  static OSArray* withCapacity(unsigned capacity);
  static OSArray* withArray(const OSArray* array, unsigned capacity = 0);
  unsigned getCount() const { return static_cast<unsigned>(objects_.size()); }
  // Appends; false for null.
  bool setObject(const OSObject* object);
  // Inserts at `index` (<= count).
  bool setObject(unsigned index, const OSObject* object);
  OSObject* getObject(unsigned index) const;
  void removeObject(unsigned index);
  void replaceObject(unsigned index, const OSObject* object);
  // Index of the first member identical to `object` from `start`, or -1u.
  unsigned getNextIndexOfObject(const OSObject* object, unsigned start) const;
  void flushCollection();
  bool isEqualTo(const OSObject* other) const override;

 protected:
  void free() override;

 private:
  std::vector<OSObject*> objects_;
};

// A set of objects, no two of them equal by `isEqualTo`.
class OSSet : public OSObject {
  NX_KERNEL_CLASS(OSSet, OSObject)
 public:
  static OSSet* withCapacity(unsigned capacity);
  static OSSet* withSet(const OSSet* set, unsigned capacity = 0);
  unsigned getCount() const { return static_cast<unsigned>(objects_.size()); }
  // False for null or when an equal member is there already.
  bool setObject(const OSObject* object);
  // Whether an equal member is there.
  bool containsObject(const OSObject* object) const;
  bool member(const OSObject* object) const { return containsObject(object); }
  // Removes the member equal to `object`.
  void removeObject(const OSObject* object);
  OSObject* getAnyObject() const;
  std::vector<OSObject*> members() const { return objects_; }
  void flushCollection();
  bool isEqualTo(const OSObject* other) const override;

 protected:
  void free() override;

 private:
  std::vector<OSObject*> objects_;
};

class OSDictionary : public OSObject {
  NX_KERNEL_CLASS(OSDictionary, OSObject)
 public:
  static OSDictionary* withCapacity(unsigned capacity);
  static OSDictionary* withDictionary(const OSDictionary* dictionary, unsigned capacity = 0);
  unsigned getCount() const { return static_cast<unsigned>(objects_.size()); }
  // Adds or replaces; false for a null key or object.
  bool setObject(const char* key, const OSObject* object);
  bool setObject(const OSString* key, const OSObject* object);
  OSObject* getObject(const char* key) const;
  OSObject* getObject(const OSString* key) const;
  void removeObject(const char* key);
  // Adds every entry of `other`, replacing those with the same keys.
  bool merge(const OSDictionary* other);
  std::vector<std::string> keys() const;
  void flushCollection();
  bool isEqualTo(const OSObject* other) const override;

 protected:
  void free() override;

 private:
  std::map<std::string, OSObject*> objects_;
};

// ---- the class factory ----

// Classes are registered explicitly (the kernel's own when it starts, a kext
// module's by its `registerClasses`), never by static initialisers.
class OSMetaClass {
 public:
  // A new object of the registered class (count 1, not initialised), or
  // null when no class of that name is registered.
  static OSObject* allocClassWithName(const char* name);
  static void registerClass(const char* name, std::function<OSObject*()> factory);
  template <class T>
  static void registerClass() {
    registerClass(T::kClassName, [] { return static_cast<OSObject*>(new T); });
  }
  static bool isClassRegistered(const char* name);
};

}  // namespace nxkernel
