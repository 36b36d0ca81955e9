// qv::optional and qv::indirect: checked reads, value semantics, layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "qvbase/tests/ExpectCrash.h"
#include "qvbase/types/Indirect"
#include "qvbase/types/Optional"

namespace {

using qv::testing::expect_crash_in;

// The four-byte value comes first and a one-byte flag sits at offset 4, with padding up to 8. The
// flag says "empty", not "full": 1 without a value, 0 with the value 7. A reference optional has
// no room for a flag beside its pointer, so its size is that of one pointer.
TEST(Optional, LayoutIsValueThenEmptyByte) {
  qv::optional<std::uint32_t> empty;
  qv::optional<std::uint32_t> full = 7u;
  static_assert(sizeof(qv::optional<std::uint32_t>) == 8);
  static_assert(sizeof(qv::optional<int&>) == sizeof(void*));
  static_assert(std::is_trivially_copyable_v<qv::optional<int>>);
  unsigned char bytes[8];
  std::memcpy(bytes, &empty, 8);
  EXPECT_EQ(bytes[4], 1);
  std::memcpy(bytes, &full, 8);
  EXPECT_EQ(bytes[4], 0);
}

// The shared count follows who owns the pointer: 1 for counter alone, 2 with a, 3 with the copy b.
// Moving b into c hands ownership over, so it stays 3, and assigning nullopt to a drops it to 2.
TEST(Optional, HoldsAndReleasesValues) {
  auto counter = std::make_shared<int>(0);
  {
    qv::optional<std::shared_ptr<int>> a = counter;
    EXPECT_EQ(counter.use_count(), 2);
    qv::optional<std::shared_ptr<int>> b = a;  // copy
    EXPECT_EQ(counter.use_count(), 3);
    qv::optional<std::shared_ptr<int>> c = std::move(b);
    EXPECT_EQ(counter.use_count(), 3);
    a = qv::nullopt;
    EXPECT_EQ(counter.use_count(), 2);
    a = c;  // assign into empty
    EXPECT_EQ(counter.use_count(), 3);
    a.reset();
    c.reset();
    EXPECT_EQ(counter.use_count(), 1);
    // The emplaced copy is left in place on purpose: leaving the block must destroy it and bring
    // the count back to 1.
    a.emplace(counter);
    EXPECT_TRUE(a.has_value());
  }
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(Optional, ReadsAndComparisons) {
  qv::optional<std::string> s = std::string("abc");
  EXPECT_EQ(*s, "abc");
  EXPECT_EQ(s->size(), 3u);
  EXPECT_EQ(s.value_or("x"), "abc");
  EXPECT_EQ(qv::optional<std::string>().value_or("x"), "x");
  EXPECT_TRUE(s == std::string("abc"));
  EXPECT_TRUE(qv::optional<int>() == qv::nullopt);
  // The standard library's nullopt is accepted as well, and two empty optionals compare equal.
  EXPECT_TRUE(qv::optional<int>(std::nullopt) == qv::optional<int>());
  EXPECT_FALSE(qv::optional<int>(1) == qv::optional<int>(2));

  int x = 5;
  // The optional refers to x itself, so writing through it changes x. The const version made from
  // it below refers to the same int and reads 6.
  qv::optional<int&> r = x;
  *r = 6;
  EXPECT_EQ(x, 6);
  qv::optional<int const&> cr = r;
  EXPECT_EQ(*cr, 6);
}

// The owning form, the reference form and the rvalue overload must all check before reading.
// std::move here is only a cast, so empty is still the object being tested.
TEST(Optional, EmptyReadsEndTheProcess) {
  std::string const kMessage = "accessed empty qv::optional";
  qv::optional<std::string> empty;
  qv::optional<int&> empty_ref;
  expect_crash_in([&] { (void)*empty; }, kMessage, "./qvbase/types/Optional");
  expect_crash_in([&] { (void)empty->size(); }, kMessage, "./qvbase/types/Optional");
  expect_crash_in([&] { (void)empty.value(); }, kMessage, "./qvbase/types/Optional");
  expect_crash_in([&] { (void)*empty_ref; }, kMessage, "./qvbase/types/Optional");
  expect_crash_in([&] { (void)*std::move(empty); }, kMessage, "./qvbase/types/Optional");
}

TEST(Indirect, OwnsOneHeapObject) {
  // One pointer is all the storage there is, so the moved-from state has to be encoded in that
  // pointer.
  static_assert(sizeof(qv::indirect<std::string>) == sizeof(void*));
  qv::indirect<std::string> a(std::string("hello"));
  qv::indirect<std::string> b = a;  // deep copy
  b->append("!");
  EXPECT_EQ(*a, "hello");
  EXPECT_EQ(*b, "hello!");
  qv::indirect<std::string> c = std::move(b);
  EXPECT_TRUE(b.valueless_after_move());
  EXPECT_EQ(*c, "hello!");
  b = c;  // a moved-from indirect can be assigned again
  EXPECT_EQ(*b, "hello!");
  qv::indirect<std::string> d(std::in_place, 3, 'z');
  EXPECT_EQ(*d, "zzz");
  d = std::move(a);
  EXPECT_EQ(*d, "hello");
}

TEST(Indirect, MovedFromAccessEndsTheProcess) {
  std::string const kMessage = "accessed moved from qv::indirect";
  qv::indirect<std::string> a(std::string("x"));
  qv::indirect<std::string> b = std::move(a);
  expect_crash_in([&] { (void)*a; }, kMessage, "./qvbase/types/Indirect");
  expect_crash_in([&] { (void)a->size(); }, kMessage, "./qvbase/types/Indirect");
  expect_crash_in([&] { a.check_moved(); }, kMessage, "./qvbase/types/Indirect");
  // Copying needs the source's object to copy from, so a moved-from source ends the process just
  // as a direct read does.
  expect_crash_in([&] { qv::indirect<std::string> copy = a; }, kMessage, "./qvbase/types/Indirect");
}

}  // namespace
