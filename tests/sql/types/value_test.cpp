#include "sql/types/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "sql/types/value_hasher.h"

namespace roz::sql {
namespace {

std::uint64_t hash_of(const Value& v) { return ValueHash{}(v); }

Value nan_with_payload(std::uint64_t payload) {
  return Value::real(std::bit_cast<double>(0x7FF0000000000000ULL | payload));
}

TEST(Value, EqualityTable) {
  const float pos_zero = 0.0f;
  const float neg_zero = -0.0f;
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  const Case cases[] = {
      {"null = null", Value(), Value(), true},
      {"integer = real of same number", Value::integer(1), Value::real(1.0), true},
      {"real = integer of same number", Value::real(-3.0), Value::integer(-3), true},
      {"integer <> real of other number", Value::integer(1), Value::real(1.5), false},
      {"0.0 = -0.0", Value::real(0.0), Value::real(-0.0), true},
      {"NaN = NaN of another payload", nan_with_payload(1), nan_with_payload(0x8000000000000ULL), true},
      {"NaN <> 1", Value::real(NAN), Value::real(1.0), false},
      {"NaN <> integer", Value::real(NAN), Value::integer(0), false},
      {"text by bytes", Value::text("abc"), Value::text("abc"), true},
      {"text <> json of same bytes", Value::text("{}"), Value::json("{}"), false},
      {"text <> integer", Value::text("1"), Value::integer(1), false},
      {"blob by bytes", Value::blob(std::vector<std::uint8_t>{1, 2}), Value::blob(std::vector<std::uint8_t>{1, 2}),
       true},
      {"blob of other length", Value::blob(std::vector<std::uint8_t>{1}),
       Value::blob(std::vector<std::uint8_t>{1, 0}), false},
      {"date <> timestamp", Value::date(0), Value::timestamp(0), false},
      {"interval fields apart", Value::interval(1, 0, 0), Value::interval(0, 30, 0), false},
      {"arrays element by element", Value::array(std::vector<Value>{Value::integer(1), Value()}),
       Value::array(std::vector<Value>{Value::real(1.0), Value()}), true},
      {"arrays of other length", Value::array(std::vector<Value>{Value::integer(1)}),
       Value::array(std::vector<Value>{Value::integer(1), Value::integer(1)}), false},
      {"vector -0.0 <> 0.0", Value::vector(std::span(&neg_zero, 1)), Value::vector(std::span(&pos_zero, 1)), false},
      {"empty vectors", Value::vector({}), Value::vector({}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.eq(c.b), c.equal) << c.name;
    EXPECT_EQ(c.b.eq(c.a), c.equal) << c.name << " (swapped)";
    if (c.equal) {
      EXPECT_EQ(hash_of(c.a), hash_of(c.b)) << c.name;
    }
  }
}

TEST(Value, HashFeedsKindsApart) {
  // Same payload bits, different kinds: the kind number keeps them apart.
  EXPECT_NE(hash_of(Value::time(5)), hash_of(Value::timestamp(5)));
  EXPECT_NE(hash_of(Value::text("x")), hash_of(Value::json("x")));
  EXPECT_NE(hash_of(Value::jsonb(std::vector<std::uint8_t>{1})), hash_of(Value::tsvector(std::vector<std::uint8_t>{1})));
  // Intervals are hashed without normalisation.
  EXPECT_NE(hash_of(Value::interval(1, 0, 0)), hash_of(Value::interval(0, 30, 0)));
  // The string terminator keeps ("ab", "c") and ("a", "bc") apart in a row.
  Row r1{Value::text("ab"), Value::text("c")};
  Row r2{Value::text("a"), Value::text("bc")};
  EXPECT_NE(RowHash{}(r1), RowHash{}(r2));
}

TEST(Value, HashSetMergesEqualNumbers) {
  std::unordered_set<Value, ValueHash, ValueEq> set;
  set.insert(Value::integer(2));
  set.insert(Value::real(2.0));
  set.insert(Value::real(-0.0));
  set.insert(Value::integer(0));
  set.insert(Value::real(NAN));
  set.insert(nan_with_payload(7));
  EXPECT_EQ(set.size(), 3u);
}

TEST(Value, InlineAndHeapTextBehaveAlike) {
  for (std::size_t n : {0u, 1u, 23u, 24u, 25u, 100u}) {
    std::string s(n, 'x');
    if (n > 0) s[n - 1] = 'y';
    Value v = Value::text(s);
    Value copy = v;
    Value moved = std::move(copy);
    EXPECT_EQ(v.as_text(), s) << n;
    EXPECT_EQ(moved.as_text(), s) << n;
    EXPECT_TRUE(copy.is_null());  // NOLINT: moved-from values are NULL
    EXPECT_TRUE(v.eq(moved));
    EXPECT_EQ(hash_of(v), hash_of(Value::text(s)));
    EXPECT_EQ(v.as_bytes().size(), n);
  }
}

TEST(Value, SharedPayloadsOutliveCopies) {
  const float comps[] = {1.0f, 2.0f, 3.0f};
  Value vec = Value::vector(comps);
  Value arr = Value::array(std::vector<Value>{Value::text(std::string(40, 'a')), Value::integer(7),
                                              Value::array(std::vector<Value>{vec})});
  {
    Value vec_copy = vec;
    Value arr_copy = arr;
    EXPECT_EQ(vec_copy.as_vector().data(), vec.as_vector().data());
    EXPECT_EQ(arr_copy.as_array().data(), arr.as_array().data());
  }
  // The copies are gone; the originals still read their payloads.
  EXPECT_EQ(vec.as_vector()[2], 3.0f);
  ASSERT_EQ(arr.as_array().size(), 3u);
  EXPECT_EQ(arr.as_array()[0].as_text(), std::string(40, 'a'));
  EXPECT_EQ(arr.as_array()[2].as_array()[0].as_vector()[0], 1.0f);

  // Assigning a value an element of its own array must not free that element first.
  arr = arr.as_array()[0];
  EXPECT_EQ(arr.as_text(), std::string(40, 'a'));
  Value nested = Value::array(std::vector<Value>{Value::array(std::vector<Value>{Value::integer(9)})});
  nested = std::move(const_cast<Value&>(nested.as_array()[0]));
  EXPECT_EQ(nested.as_array()[0].as_integer(), 9);
}

TEST(Value, DataTypes) {
  const float comps[] = {1, 2, 3};
  EXPECT_EQ(Value::vector(comps).data_type(), DataType::vector(3));
  EXPECT_NE(Value::vector(comps).data_type(), DataType::vector(4));
  EXPECT_EQ(Value::vector(comps).data_type().to_string(), "VECTOR(3)");
  EXPECT_EQ(Value::vector(comps).data_type().debug_string(), "Vector { dim: 3 }");
  EXPECT_EQ(Value::integer(1).data_type().to_string(), "INTEGER");
  EXPECT_EQ(Value::tsquery({}).data_type().to_string(), "TSQUERY");
  EXPECT_EQ(Value().data_type().debug_string(), "Null");
  EXPECT_EQ(DataType(ValueKind::Integer, 9), DataType(ValueKind::Integer));  // dim only counts for vectors
}

TEST(Value, ContainsInterval) {
  EXPECT_TRUE(Value::interval(0, 0, 1).contains_interval());
  EXPECT_TRUE(Value::array(std::vector<Value>{Value::integer(1),
                                              Value::array(std::vector<Value>{Value::interval(0, 1, 0)})})
                  .contains_interval());
  EXPECT_FALSE(Value::array(std::vector<Value>{Value::integer(1)}).contains_interval());
  EXPECT_FALSE(Value::text("1 day").contains_interval());
}

TEST(ValueDeathTest, WrongKindAccessorStops) {
  EXPECT_DEATH((void)Value::text("x").as_integer(), "Integer");
}

}  // namespace
}  // namespace roz::sql
