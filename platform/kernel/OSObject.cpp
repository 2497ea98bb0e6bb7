/*
 * Implements reference-counted kernel objects: the base object, value types, collections and a
 * table that creates objects by class name. Collections retain what they store and release it on
 * removal; their getters hand out the stored pointer without a further retain, so a caller that
 * keeps it past the entry's life must retain it. Equality runs through isEqualTo(), which the
 * collections apply element by element. Only the class table takes a lock; a collection changed by
 * several threads needs one from its user.
 */
#include "platform/kernel/OSObject.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace nxkernel {

// ---- OSObject ----

OSObject::OSObject() = default;
OSObject::~OSObject() = default;

void OSObject::retain() const { retainCount_.fetch_add(1, std::memory_order_relaxed); }

void OSObject::release() const {
  // fetch_sub answers the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes writes by earlier releasing threads visible before the object is
  // torn down.
  if (retainCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    auto* self = const_cast<OSObject*>(this);
    // free() runs while the whole object still exists, so a subclass can drop what it holds and
    // then call its super's free(); after the delete, `this` must not be touched.
    self->free();
    delete self;
  }
}

int OSObject::getRetainCount() const { return retainCount_.load(std::memory_order_relaxed); }

bool OSObject::init() { return true; }

void OSObject::free() {}

bool OSObject::isEqualTo(const OSObject* other) const { return other == this; }

const char* OSObject::getClassName() const { return kClassName; }

bool OSObject::conformsTo(std::string_view className) const { return conformsToClassName(className); }

bool OSObject::conformsToClassName(std::string_view name) const { return name == kClassName; }

// ---- values ----

OSNumber* OSNumber::withNumber(uint64_t value, unsigned bits) {
  auto* number = new OSNumber;
  // A width of 0 or above 64 becomes 64. bits_ has to be set before setValue(), which masks by it.
  number->bits_ = (bits == 0 || bits > 64) ? 64 : bits;
  number->setValue(value);
  return number;
}

void OSNumber::setValue(uint64_t value) {
  // Keeps the low bits_ bits: 0x1FF at 8 bits becomes 0xFF. Width 64 is handled apart because
  // shifting a 64-bit value by 64 is undefined.
  value_ = bits_ >= 64 ? value : (value & ((uint64_t{1} << bits_) - 1));
}

bool OSNumber::isEqualTo(const OSObject* other) const {
  const auto* number = OSDynamicCast<OSNumber>(other);
  // Widths are not compared: 5 in 8 bits equals 5 in 32 bits.
  return number && number->value_ == value_;
}

OSString* OSString::withCString(const char* text) {
  auto* string = new OSString;
  if (text) string->text_ = text;
  return string;
}

OSString* OSString::withString(const OSString* text) {
  return withCString(text ? text->getCStringNoCopy() : "");
}

bool OSString::isEqualTo(const OSObject* other) const {
  const auto* string = OSDynamicCast<OSString>(other);
  return string && string->text_ == text_;
}

struct OSBooleanInstances {
  static OSBoolean* Make(bool value) {
    auto* b = new OSBoolean;
    b->value_ = value;
    b->makeImmortal();
    return b;
  }
};

OSBoolean* const kOSBooleanTrue = OSBooleanInstances::Make(true);
OSBoolean* const kOSBooleanFalse = OSBooleanInstances::Make(false);

OSBoolean* OSBoolean::withBoolean(bool value) {
  OSBoolean* b = value ? kOSBooleanTrue : kOSBooleanFalse;
  // The shared instance is retained so that the caller can release it like the result of the other
  // factories.
  b->retain();
  return b;
}

bool OSBoolean::isEqualTo(const OSObject* other) const {
  const auto* b = OSDynamicCast<OSBoolean>(other);
  return b && b->value_ == value_;
}

OSData* OSData::withBytes(const void* bytes, unsigned length) {
  auto* data = new OSData;
  if (bytes && length) data->appendBytes(bytes, length);
  return data;
}

OSData* OSData::withCapacity(unsigned capacity) {
  auto* data = new OSData;
  data->bytes_.reserve(capacity);
  return data;
}

bool OSData::appendBytes(const void* bytes, unsigned length) {
  if (!bytes && length) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  bytes_.insert(bytes_.end(), p, p + length);
  return true;
}

bool OSData::isEqualTo(const OSObject* other) const {
  const auto* data = OSDynamicCast<OSData>(other);
  return data && data->bytes_ == bytes_;
}

// ---- collections ----

namespace {

OSObject* Held(const OSObject* object) {
  object->retain();
  return const_cast<OSObject*>(object);
}

bool Equal(const OSObject* a, const OSObject* b) { return a == b || (a && b && a->isEqualTo(b)); }

}  // namespace

OSArray* OSArray::withCapacity(unsigned capacity) {
  auto* array = new OSArray;
  array->objects_.reserve(capacity);
  return array;
}

// The copy is shallow: both arrays hold the same objects, each retained once more. A null source
// gives an empty array.
OSArray* OSArray::withArray(const OSArray* array, unsigned capacity) {
  auto* copy = withCapacity(std::max(capacity, array ? array->getCount() : 0));
  if (array)
    for (OSObject* o : array->objects_) copy->setObject(o);
  return copy;
}

bool OSArray::setObject(const OSObject* object) {
  if (!object) return false;
  objects_.push_back(Held(object));
  return true;
}

bool OSArray::setObject(unsigned index, const OSObject* object) {
  if (!object || index > objects_.size()) return false;
  objects_.insert(objects_.begin() + index, Held(object));
  return true;
}

OSObject* OSArray::getObject(unsigned index) const { return index < objects_.size() ? objects_[index] : nullptr; }

void OSArray::removeObject(unsigned index) {
  if (index >= objects_.size()) return;
  OSObject* old = objects_[index];
  objects_.erase(objects_.begin() + index);
  // Released last, because it may run the object's free(), and code there that looks at this array
  // must find the entry gone.
  old->release();
}

void OSArray::replaceObject(unsigned index, const OSObject* object) {
  if (!object || index >= objects_.size()) return;
  OSObject* old = objects_[index];
  // The new object is retained before the old one is released, so replacing an entry with itself
  // cannot drop its last reference.
  objects_[index] = Held(object);
  old->release();
}

unsigned OSArray::getNextIndexOfObject(const OSObject* object, unsigned start) const {
  for (size_t i = start; i < objects_.size(); ++i)
    if (objects_[i] == object) return static_cast<unsigned>(i);
  // Not found is the largest unsigned value. The search is by pointer, not by isEqualTo().
  return static_cast<unsigned>(-1);
}

void OSArray::flushCollection() {
  std::vector<OSObject*> old;
  // The entries are moved out first, so code run by a release sees an empty array, and not one
  // being walked.
  old.swap(objects_);
  for (OSObject* o : old) o->release();
}

bool OSArray::isEqualTo(const OSObject* other) const {
  const auto* array = OSDynamicCast<OSArray>(other);
  if (!array || array->objects_.size() != objects_.size()) return false;
  for (size_t i = 0; i < objects_.size(); ++i)
    if (!Equal(objects_[i], array->objects_[i])) return false;
  return true;
}

void OSArray::free() {
  flushCollection();
  super::free();
}

OSSet* OSSet::withCapacity(unsigned capacity) {
  auto* set = new OSSet;
  set->objects_.reserve(capacity);
  return set;
}

OSSet* OSSet::withSet(const OSSet* set, unsigned capacity) {
  auto* copy = withCapacity(std::max(capacity, set ? set->getCount() : 0));
  if (set)
    for (OSObject* o : set->objects_) copy->setObject(o);
  return copy;
}

bool OSSet::setObject(const OSObject* object) {
  // An equal object counts as present even when it is another instance; then nothing is retained
  // and the answer is false.
  if (!object || containsObject(object)) return false;
  objects_.push_back(Held(object));
  return true;
}

bool OSSet::containsObject(const OSObject* object) const {
  if (!object) return false;
  return std::any_of(objects_.begin(), objects_.end(), [&](const OSObject* o) { return Equal(o, object); });
}

void OSSet::removeObject(const OSObject* object) {
  if (!object) return;
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (Equal(*it, object)) {
      OSObject* old = *it;
      // The stored object goes, which may be another instance than the argument. One match is
      // enough, since setObject() admits no equal pair.
      objects_.erase(it);
      old->release();
      return;
    }
  }
}

OSObject* OSSet::getAnyObject() const { return objects_.empty() ? nullptr : objects_.front(); }

void OSSet::flushCollection() {
  std::vector<OSObject*> old;
  old.swap(objects_);
  for (OSObject* o : old) o->release();
}

bool OSSet::isEqualTo(const OSObject* other) const {
  const auto* set = OSDynamicCast<OSSet>(other);
  if (!set || set->objects_.size() != objects_.size()) return false;
  return std::all_of(objects_.begin(), objects_.end(), [&](const OSObject* o) { return set->containsObject(o); });
}

void OSSet::free() {
  flushCollection();
  super::free();
}

OSDictionary* OSDictionary::withCapacity(unsigned) { return new OSDictionary; }

OSDictionary* OSDictionary::withDictionary(const OSDictionary* dictionary, unsigned) {
  auto* copy = new OSDictionary;
  copy->merge(dictionary);
  return copy;
}

bool OSDictionary::setObject(const char* key, const OSObject* object) {
  if (!key || !object) return false;
  OSObject* held = Held(object);
  // emplace() leaves an existing entry alone and returns it, so the reference already taken is put
  // in its place and the old value is released afterwards.
  auto [it, added] = objects_.emplace(key, held);
  if (!added) {
    OSObject* old = it->second;
    it->second = held;
    old->release();
  }
  return true;
}

bool OSDictionary::setObject(const OSString* key, const OSObject* object) {
  return key && setObject(key->getCStringNoCopy(), object);
}

OSObject* OSDictionary::getObject(const char* key) const {
  if (!key) return nullptr;
  auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second;
}

OSObject* OSDictionary::getObject(const OSString* key) const {
  return key ? getObject(key->getCStringNoCopy()) : nullptr;
}

void OSDictionary::removeObject(const char* key) {
  if (!key) return;
  auto it = objects_.find(key);
  if (it == objects_.end()) return;
  OSObject* old = it->second;
  objects_.erase(it);
  old->release();
}

bool OSDictionary::merge(const OSDictionary* other) {
  if (!other) return false;
  if (other == this) return true;
  for (const auto& [key, value] : other->objects_) setObject(key.c_str(), value);
  return true;
}

std::vector<std::string> OSDictionary::keys() const {
  std::vector<std::string> result;
  result.reserve(objects_.size());
  for (const auto& entry : objects_) result.push_back(entry.first);
  return result;
}

void OSDictionary::flushCollection() {
  std::map<std::string, OSObject*> old;
  old.swap(objects_);
  for (auto& entry : old) entry.second->release();
}

bool OSDictionary::isEqualTo(const OSObject* other) const {
  const auto* dictionary = OSDynamicCast<OSDictionary>(other);
  // With equal sizes, finding every key of this one in the other proves the key sets equal: {a}
  // against {b} fails because the lookup of a gives null, which no stored value is.
  if (!dictionary || dictionary->objects_.size() != objects_.size()) return false;
  for (const auto& [key, value] : objects_)
    if (!Equal(value, dictionary->getObject(key.c_str()))) return false;
  return true;
}

void OSDictionary::free() {
  flushCollection();
  super::free();
}

// ---- class factory ----

namespace {

struct ClassTable {
  std::mutex mutex;
  std::map<std::string, std::function<OSObject*()>> factories;
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable;  // lives to the end of the process
  return *table;
}

}  // namespace

OSObject* OSMetaClass::allocClassWithName(const char* name) {
  if (!name) return nullptr;
  std::function<OSObject*()> factory;
  {
    std::lock_guard lock(Classes().mutex);
    auto it = Classes().factories.find(name);
    if (it == Classes().factories.end()) return nullptr;
    // Copied so the factory runs without the mutex: a constructor that registers or looks up a
    // class would otherwise deadlock.
    factory = it->second;
  }
  return factory();
}

void OSMetaClass::registerClass(const char* name, std::function<OSObject*()> factory) {
  if (!name || !factory) return;
  std::lock_guard lock(Classes().mutex);
  // A later registration under the same name replaces the earlier one, so a module's classes can
  // be registered again at each load.
  Classes().factories[name] = std::move(factory);
}

bool OSMetaClass::isClassRegistered(const char* name) {
  if (!name) return false;
  std::lock_guard lock(Classes().mutex);
  return Classes().factories.count(name) != 0;
}

}  // namespace nxkernel
