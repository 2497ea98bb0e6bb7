// The object model: counting, class names, values and collections.
#include "platform/kernel/OSObject.h"

#include <gtest/gtest.h>

namespace nxkernel {
namespace {

// Counts its frees, so a test sees exactly when the last reference goes.
class Counted : public OSObject {
  NX_KERNEL_CLASS(Counted, OSObject)
 public:
  // The null default lets DerivedCounted, which declares no constructor, be made with a plain
  // `new`, as the class factory does. Whoever passes a counter must keep it alive until the last
  // release, since free() writes through it.
  explicit Counted(int* frees = nullptr) : frees_(frees) {}

 protected:
  // Counts first and then hands on to the base, as any override of free() has to. The last release
  // calls it while the object is still whole, so `frees_` can be read here.
  void free() override {
    if (frees_) ++*frees_;
    super::free();
  }

 private:
  int* frees_;
};

// Adds a third level to the chain, so that walking from DerivedCounted to OSObject has to pass
// through a class in the middle.
class DerivedCounted : public Counted {
  NX_KERNEL_CLASS(DerivedCounted, Counted)
};

TEST(OSObjectTest, LastReleaseFreesOnce) {
  int frees = 0;
  auto* object = new Counted(&frees);
  EXPECT_EQ(object->getRetainCount(), 1);
  // The count goes 1, 2, 1 here, so nothing is freed yet. The next release takes it to 0 and
  // deletes the object, after which only the outside counter may be read.
  object->retain();
  object->release();
  EXPECT_EQ(frees, 0);
  object->release();
  EXPECT_EQ(frees, 1);
}

TEST(OSObjectTest, PointerAdoptsRetainsAndReleases) {
  int frees = 0;
  {
    OSPtr<Counted> adopted = OSPtr<Counted>::adopt(new Counted(&frees));
    EXPECT_EQ(adopted->getRetainCount(), 1);
    OSPtr<Counted> copy = adopted;
    EXPECT_EQ(adopted->getRetainCount(), 2);
    // Goes through the converting constructor, since the pointee type differs; it must retain just
    // as a plain copy does, which makes the count 3.
    OSPtr<OSObject> widened = copy;
    EXPECT_EQ(adopted->getRetainCount(), 3);
    OSPtr<Counted> extra = OSPtr<Counted>::retain(adopted.get());
    EXPECT_EQ(adopted->getRetainCount(), 4);
    // detach() empties `extra` but leaves the count at 4, so the raw pointer now owes one release.
    // Paying it leaves three references, held by `adopted`, `copy` and `widened`, and these go at
    // the end of the block.
    Counted* raw = extra.detach();
    EXPECT_FALSE(extra);
    raw->release();
    EXPECT_EQ(frees, 0);
  }
  EXPECT_EQ(frees, 1);
}

TEST(OSObjectTest, ClassNamesFollowTheChain) {
  OSPtr<DerivedCounted> object = OSPtr<DerivedCounted>::adopt(new DerivedCounted);
  EXPECT_STREQ(object->getClassName(), "DerivedCounted");
  EXPECT_TRUE(object->conformsTo("DerivedCounted"));
  EXPECT_TRUE(object->conformsTo("Counted"));
  EXPECT_TRUE(object->conformsTo("OSObject"));
  EXPECT_FALSE(object->conformsTo("OSNumber"));
  // The cast goes by the C++ type, while conformsTo goes by the name strings that the class macro
  // adds; both have to agree on the same chain.
  EXPECT_NE(OSDynamicCast<Counted>(object), nullptr);
  EXPECT_EQ(OSDynamicCast<OSNumber>(object), nullptr);
  EXPECT_EQ(OSDynamicCast<OSNumber>(static_cast<OSObject*>(nullptr)), nullptr);
}

TEST(OSObjectTest, NumbersKeepTheirWidthAndCompareByValue) {
  // Only the low byte of 0x1234 fits into 8 bits, so 0x34 is kept. That equals the 64-bit 0x34
  // below, because widths play no part in the comparison.
  OSPtr<OSNumber> small = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x1234, 8));
  EXPECT_EQ(small->unsigned64BitValue(), 0x34u);
  EXPECT_EQ(small->numberOfBits(), 8u);
  OSPtr<OSNumber> wide = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x34, 64));
  EXPECT_TRUE(small->isEqualTo(wide.get()));
  // 0x34 is 52 in decimal, so the text reads the same as the number; the two are still unequal
  // because their classes differ.
  OSPtr<OSString> text = OSPtr<OSString>::adopt(OSString::withCString("52"));
  EXPECT_FALSE(small->isEqualTo(text.get()));
}

TEST(OSObjectTest, ValuesCompareByValue) {
  OSPtr<OSString> a = OSPtr<OSString>::adopt(OSString::withCString("abc"));
  OSPtr<OSString> b = OSPtr<OSString>::adopt(OSString::withCString("abc"));
  EXPECT_TRUE(a->isEqualTo(b.get()));
  EXPECT_EQ(a->getLength(), 3u);
  const uint8_t bytes[] = {1, 2, 3};
  OSPtr<OSData> d1 = OSPtr<OSData>::adopt(OSData::withBytes(bytes, 3));
  OSPtr<OSData> d2 = OSPtr<OSData>::adopt(OSData::withBytes(bytes, 2));
  EXPECT_FALSE(d1->isEqualTo(d2.get()));
  // Adds the third byte, so that d2 goes from {1, 2} to {1, 2, 3} and matches d1 in both length
  // and content.
  d2->appendBytes(bytes + 2, 1);
  EXPECT_TRUE(d1->isEqualTo(d2.get()));
  EXPECT_TRUE(kOSBooleanTrue->isTrue());
  EXPECT_FALSE(kOSBooleanTrue->isEqualTo(kOSBooleanFalse));
  // The shared booleans outlive any number of releases of references given out.
  OSBoolean* t = OSBoolean::withBoolean(true);
  EXPECT_EQ(t, kOSBooleanTrue);
  t->release();
  EXPECT_TRUE(kOSBooleanTrue->isTrue());
}

TEST(OSCollectionTest, SetHoldsNoTwoEqualMembers) {
  OSPtr<OSSet> set = OSPtr<OSSet>::adopt(OSSet::withCapacity(2));
  // `one` and `same` are separate objects with one value. The set must refuse the second by
  // isEqualTo, where a comparison of pointers would let it in.
  OSPtr<OSNumber> one = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x14100000, 32));
  OSPtr<OSNumber> same = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x14100000, 32));
  OSPtr<OSNumber> other = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x14200000, 32));
  EXPECT_TRUE(set->setObject(one.get()));
  EXPECT_FALSE(set->setObject(same.get()));
  EXPECT_TRUE(set->setObject(other.get()));
  EXPECT_FALSE(set->setObject(nullptr));
  EXPECT_EQ(set->getCount(), 2u);
  EXPECT_TRUE(set->containsObject(same.get()));
  // The two references to `one` are the test's and the set's. `same` was refused, so the set must
  // not have retained it.
  EXPECT_EQ(one->getRetainCount(), 2);
  EXPECT_EQ(same->getRetainCount(), 1);

  OSPtr<OSSet> copy = OSPtr<OSSet>::adopt(OSSet::withSet(set.get()));
  copy->removeObject(same.get());  // removes the member equal to it
  EXPECT_EQ(copy->getCount(), 1u);
  EXPECT_FALSE(copy->containsObject(one.get()));
  EXPECT_EQ(set->getCount(), 2u);
  // Copying the set raised this to 3, and removing the member from the copy brought it back to 2.
  // The reference dropped is that of the member held, not that of the equal object passed in.
  EXPECT_EQ(one->getRetainCount(), 2);
  EXPECT_FALSE(set->isEqualTo(copy.get()));
  // The copy now holds `same` where the set holds `one`, so the sets are equal by the values of
  // their members and not by identity.
  copy->setObject(same.get());
  EXPECT_TRUE(set->isEqualTo(copy.get()));
}

TEST(OSCollectionTest, DictionaryReplacesAndReleasesTheOldValue) {
  int frees = 0;
  OSPtr<OSDictionary> dictionary = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(1));
  {
    // The block drops the test's own reference at its end, which leaves the dictionary as the only
    // holder. Replacing the value is then what frees it.
    OSPtr<Counted> first = OSPtr<Counted>::adopt(new Counted(&frees));
    EXPECT_TRUE(dictionary->setObject("key", first.get()));
    EXPECT_EQ(first->getRetainCount(), 2);
  }
  EXPECT_EQ(frees, 0);
  OSPtr<OSString> second = OSPtr<OSString>::adopt(OSString::withCString("second"));
  EXPECT_TRUE(dictionary->setObject("key", second.get()));
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(dictionary->getCount(), 1u);
  EXPECT_EQ(dictionary->getObject("key"), second.get());
  EXPECT_FALSE(dictionary->setObject("other", nullptr));
  // The cast picks the C string overload; a bare nullptr would be ambiguous between that and the
  // OSString one.
  EXPECT_FALSE(dictionary->setObject(static_cast<const char*>(nullptr), second.get()));

  OSPtr<OSDictionary> copy = OSPtr<OSDictionary>::adopt(OSDictionary::withDictionary(dictionary.get()));
  EXPECT_TRUE(copy->isEqualTo(dictionary.get()));
  copy->removeObject("key");
  EXPECT_EQ(copy->getObject("key"), nullptr);
  EXPECT_EQ(dictionary->getObject("key"), second.get());
  // One reference is the test's and one the original dictionary's. The copy took a third and gave
  // it back when its key was removed.
  EXPECT_EQ(second->getRetainCount(), 2);
  EXPECT_EQ(dictionary->keys(), std::vector<std::string>{"key"});
}

TEST(OSCollectionTest, ArrayRetainsWhatItHoldsUntilItGoes) {
  int frees = 0;
  {
    OSPtr<OSArray> array = OSPtr<OSArray>::adopt(OSArray::withCapacity(2));
    for (int i = 0; i < 3; ++i) {
      // Each item loses the test's reference at the end of its turn, so from then on the array
      // alone keeps it alive.
      OSPtr<Counted> item = OSPtr<Counted>::adopt(new Counted(&frees));
      array->setObject(item.get());
    }
    EXPECT_EQ(array->getCount(), 3u);
    EXPECT_EQ(frees, 0);
    // Frees the first item and moves the other two down to 0 and 1. Replacing index 1 below
    // therefore frees the item added last, and the one now at 0 lives until the array goes.
    array->removeObject(0);
    EXPECT_EQ(frees, 1);
    OSPtr<OSString> text = OSPtr<OSString>::adopt(OSString::withCString("x"));
    array->replaceObject(1, text.get());
    EXPECT_EQ(frees, 2);
    EXPECT_EQ(array->getObject(1), text.get());
    EXPECT_EQ(array->getObject(7), nullptr);
    EXPECT_EQ(array->getNextIndexOfObject(text.get(), 0), 1u);
  }
  EXPECT_EQ(frees, 3);
}

TEST(OSMetaClassTest, MakesRegisteredClassesByName) {
  // Registration has to come before the lookup by name. The name used is the class's own
  // kClassName, so it is the same text that getClassName() gives.
  OSMetaClass::registerClass<DerivedCounted>();
  OSPtr<OSObject> made = OSPtr<OSObject>::adopt(OSMetaClass::allocClassWithName("DerivedCounted"));
  ASSERT_TRUE(made);
  EXPECT_STREQ(made->getClassName(), "DerivedCounted");
  EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClassAnywhere"), nullptr);
  EXPECT_EQ(OSMetaClass::allocClassWithName(nullptr), nullptr);
}

}  // namespace
}  // namespace nxkernel
