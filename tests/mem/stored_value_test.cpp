#include "mem/stored_value.h"

#include <gtest/gtest.h>

namespace roz::mem {
namespace {

using sql::Value;

template <typename T>
std::string refusal(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(StoredValueTest, DebugForms) {
  const std::uint8_t bytes[] = {1, 2, 3};
  const float components[] = {0.5f, 1.0f};
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {Value::null(), "Null"},
      {Value::integer(5), "Integer(5)"},
      {Value::real(1.5), "Real(1.5)"},
      {Value::real(2.0), "Real(2.0)"},
      {Value::real(1e39), "Real(1e39)"},
      {Value::real(1e-5), "Real(1e-5)"},
      {Value::text("a\"b\n"), "Text(\"a\\\"b\\n\")"},
      {Value::blob(bytes), "Blob([1, 2, 3])"},
      {Value::boolean(true), "Boolean(true)"},
      {Value::interval(1, 2, 3), "Interval { months: 1, days: 2, micros: 3 }"},
      {Value::array(std::vector<Value>{Value::integer(1), Value::null()}), "Array([Integer(1), Null])"},
      {Value::vector(components), "Vector([0.5, 1.0])"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_debug(c.value), c.text);
}

TEST(StoredValueTest, DecodersAreStrictByKind) {
  EXPECT_EQ(refusal(decode_stored_integer(Value::text("1"))), "expected integer, got Text(\"1\")");
  EXPECT_EQ(*decode_stored_text(Value::null()), "");
  EXPECT_TRUE(decode_stored_payload(Value::null())->is_null());
  EXPECT_EQ(*decode_stored_timestamp(Value::null()), 0);
  EXPECT_FALSE(decode_nullable_timestamp(Value::null())->has_value());
  EXPECT_EQ(**decode_nullable_timestamp(Value::timestamp(7)), 7);
  EXPECT_EQ(*decode_stored_f32(Value::integer(3)), 3.0f);
  EXPECT_EQ(refusal(decode_stored_f32(Value::real(1e39))),
            "stored number is outside the finite f32 range: 1000000000000000000000000000000000000000");
  EXPECT_EQ(refusal(decode_stored_f32(Value::text("x"))), "stored number has unexpected type: Text(\"x\")");
  for (const auto& [value, shown] : std::vector<std::pair<Value, std::string>>{
           {Value::integer(2), "Integer(2)"}, {Value::integer(-1), "Integer(-1)"},
           {Value::null(), "Null"}, {Value::real(1.0), "Real(1.0)"}}) {
    EXPECT_EQ(refusal(decode_stored_bool(value)), "stored boolean must be INTEGER 0 or 1, got " + shown);
  }
  EXPECT_EQ(refusal(decode_stored_payload(Value::json("{}"))), "stored payload has unexpected type: Json(\"{}\")");
  EXPECT_EQ(refusal(decode_stored_payload(Value::text("{\"a\":1},"))).rfind("stored payload is invalid JSON: ", 0), 0u);
  EXPECT_TRUE(decode_stored_payload(Value::text("{\"a\":1} \n")));
}

TEST(StoredValueTest, AtomKeyRefRanges) {
  EXPECT_EQ(*decode_atom_key_ref(9, Value::integer(4294967295), Value::integer(2)), (AtomKeyRef{9, 2, 4294967295u}));
  EXPECT_EQ(refusal(decode_atom_key_ref(9, Value::integer(4294967296), Value::integer(2))), "atom 9 key_slot is out of range");
  EXPECT_EQ(refusal(decode_atom_key_ref(9, Value::integer(-1), Value::integer(2))), "atom 9 key_slot is out of range");
  // The slot is judged before the id.
  EXPECT_EQ(refusal(decode_atom_key_ref(-4, Value::integer(-1), Value::integer(2))), "atom -4 key_slot is out of range");
  EXPECT_EQ(refusal(decode_atom_key_ref(-4, Value::integer(1), Value::integer(2))), "atom id -4 is out of range");
  EXPECT_EQ(refusal(decode_atom_key_ref(9, Value::integer(1), Value::integer(-2))), "atom 9 key generation is out of range");
  EXPECT_EQ(refusal(decode_atom_key_ref(9, Value::integer(1), Value::null())), "expected integer, got Null");
}

}  // namespace
}  // namespace roz::mem
