#include "sql/encoding/row_edit.h"

#include <gtest/gtest.h>

#include "support/sql_values.h"

namespace roz::sql {
namespace {

using test::hex;
using test::to_hex;

std::vector<std::uint8_t> encoded(const std::vector<Value>& values) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_row(values, out).has_value());
  return out;
}

std::vector<Value> decoded(std::span<const std::uint8_t> row) {
  auto values = decode_full_row(row);
  EXPECT_TRUE(values.has_value()) << values.error().message();
  return values.value_or(std::vector<Value>{});
}

void expect_row(std::span<const std::uint8_t> row, const std::vector<Value>& expected, const char* what) {
  const std::vector<Value> got = decoded(row);
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(test::identical(got[i], expected[i])) << what << " column " << i << ": " << test::describe(got[i]);
  }
}

TEST(RowEdit, SameSizeValuesOverwriteInPlace) {
  const std::vector<Value> values = {Value::integer(1), Value::text("abc"), Value::date(3)};
  std::vector<std::uint8_t> bytes = encoded(values);
  const std::uint8_t* const storage = bytes.data();
  EditableRow row = EditableRow::borrowed(bytes);
  std::vector<std::uint8_t> scratch;

  ASSERT_TRUE(set_row_column(row, 0, Value::integer(-7), scratch).has_value());
  ASSERT_TRUE(set_row_column(row, 0, Value::real(2.5), scratch).has_value());  // Integer cell becomes Real
  ASSERT_TRUE(set_row_column(row, 1, Value::text("xyz"), scratch).has_value());
  ASSERT_TRUE(set_row_column(row, 2, Value::date(-1), scratch).has_value());
  EXPECT_TRUE(scratch.empty());  // never re-encoded
  EXPECT_EQ(bytes.data(), storage);
  EXPECT_EQ(bytes[3], kTagReal);
  expect_row(bytes, {Value::real(2.5), Value::text("xyz"), Value::date(-1)}, "in place");
  // The cache stayed valid across the overwrites.
  EXPECT_EQ(read_row_column_value(row, 1)->as_text(), "xyz");
}

TEST(RowEdit, LongerTextReencodesOrFailsOnABorrowedSlice) {
  const std::vector<Value> values = {Value::text("abc"), Value::integer(5)};
  std::vector<std::uint8_t> original = encoded(values);

  std::vector<std::uint8_t> page_copy = original;
  EditableRow borrowed = EditableRow::borrowed(page_copy);
  std::vector<std::uint8_t> scratch;
  auto refused = set_row_column(borrowed, 0, Value::text("abcd"), scratch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid value: fixed-width UPDATE changed the encoded row length");
  EXPECT_EQ(to_hex(page_copy), to_hex(original));

  EditableRow owned = EditableRow::owned(original);
  ASSERT_TRUE(set_row_column(owned, 0, Value::text("abcd"), scratch).has_value());
  expect_row(owned.bytes(), {Value::text("abcd"), Value::integer(5)}, "owned");
  EXPECT_EQ(to_hex(scratch), to_hex(original));  // the old buffer came back as scratch
  // The cache was reset: the moved integer cell is found again.
  EXPECT_EQ(read_row_column_value(owned, 1)->as_integer(), 5);
}

TEST(RowEdit, KindOfCellDecidesInCompactRowsOnly) {
  const std::vector<std::uint8_t> blob8(8, 0x11);
  // Compact: an 8-byte blob has a length field, an integer cell has none.
  std::vector<std::uint8_t> compact = encoded({Value::integer(1)});
  EXPECT_FALSE(*try_overwrite_column_in_place(compact, 0, Value::blob(blob8)));
  EditableRow row = EditableRow::owned(compact);
  std::vector<std::uint8_t> scratch;
  ASSERT_TRUE(set_row_column(row, 0, Value::blob(blob8), scratch).has_value());
  EXPECT_EQ(to_hex(row.bytes()), to_hex(encoded({Value::blob(blob8)})));

  // The earlier layout gives every cell a length, so only the size matters.
  std::vector<std::uint8_t> earlier = hex("01 00 00 04 08 00 00 00 01 00 00 00 00 00 00 00");
  EXPECT_TRUE(*try_overwrite_column_in_place(earlier, 0, Value::blob(blob8)));
  EXPECT_EQ(to_hex(earlier), to_hex(hex("01 00 00 01 08 00 00 00 11 11 11 11 11 11 11 11")));
}

TEST(RowEdit, SettingPastTheStoredCountAddsNullColumns) {
  struct Case {
    std::size_t stored;
    std::size_t set;
  };
  for (const Case c : {Case{3, 5}, Case{8, 9}, Case{0, 0}, Case{7, 20}}) {
    std::vector<Value> model;
    for (std::size_t i = 0; i < c.stored; ++i) model.push_back(Value::integer(static_cast<std::int64_t>(i)));
    EditableRow row = EditableRow::owned(encoded(model));
    std::vector<std::uint8_t> scratch;
    EXPECT_TRUE(read_row_column_value(row, c.set)->is_null());  // past the count reads as NULL
    ASSERT_TRUE(set_row_column(row, c.set, Value::text("new"), scratch).has_value());
    model.resize(c.set + 1);
    model[c.set] = Value::text("new");
    expect_row(row.bytes(), model, "extended");
  }
}

TEST(RowEdit, NullRemovesTheCell) {
  EditableRow row = EditableRow::owned(encoded({Value::integer(1), Value::text("x")}));
  std::vector<std::uint8_t> scratch;
  ASSERT_TRUE(set_row_column(row, 0, Value(), scratch).has_value());
  EXPECT_EQ(to_hex(row.bytes()), to_hex(hex("02 80 01 02 01 00 00 00 78")));
  // A NULL column that gets a value again.
  ASSERT_TRUE(set_row_column(row, 0, Value::boolean(true), scratch).has_value());
  expect_row(row.bytes(), {Value::boolean(true), Value::text("x")}, "refilled");
}

TEST(RowEdit, EarlierLayoutRowsConvertToCompact) {
  // Integer 1, NULL, Text "hi", Boolean true; every cell with a length.
  const std::vector<std::uint8_t> earlier =
      hex("04 00 02 04 08 00 00 00 01 00 00 00 00 00 00 00 02 02 00 00 00 68 69 03 01 00 00 00 01");
  EditableRow row = EditableRow::owned(earlier);
  EXPECT_EQ(read_row_column_value(row, 3)->as_boolean(), true);
  std::vector<std::uint8_t> scratch;
  ASSERT_TRUE(set_row_column(row, 2, Value::text("hey"), scratch).has_value());
  EXPECT_EQ(to_hex(row.bytes()),
            to_hex(encoded({Value::integer(1), Value(), Value::text("hey"), Value::boolean(true)})));

  // A fixed-width cell whose length disagrees with its width is not carried over.
  const std::vector<std::uint8_t> damaged = hex("02 00 00 04 04 00 00 00 01 00 00 00 02 01 00 00 00 61");
  std::vector<std::uint8_t> out;
  auto refused = replace_row_column(damaged, 1, Value::text("b"), out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid value: invalid fixed-width column length");
}

TEST(RowEdit, Errors) {
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> row = encoded({Value::integer(1)});
  auto too_far = replace_row_column(row, 32767, Value::integer(2), out);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().message(), "invalid value: encoded row column index must be less than 32767");
  EXPECT_TRUE(replace_row_column(row, 32766, Value(), out).has_value());

  struct Case {
    std::vector<std::uint8_t> row;
    const char* message;
  };
  const Case cases[] = {
      {hex("01"), "invalid value: row data too short"},
      {hex("09 80 00"), "invalid value: truncated null bitmap"},
      {hex("02 80 00 04 01 00 00 00 00 00 00 00 02 09 00"), "invalid value: truncated column data"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = c.row;
    EditableRow editable = EditableRow::owned(bytes);
    std::vector<std::uint8_t> scratch;
    auto result = set_row_column(editable, 1, Value::integer(3), scratch);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(to_hex(editable.bytes()), to_hex(c.row));  // unchanged
  }
  std::vector<std::uint8_t> cut = hex("01 80 00 04 01 00");
  auto located = overwrite_located_cell(cut, 3, true, Value::integer(1));
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error().message(), "invalid value: truncated column data");
}

TEST(RowEdit, InPlaceRefusals) {
  std::vector<std::uint8_t> row = encoded({Value::integer(1), Value(), Value::text("ab")});
  EXPECT_FALSE(*try_overwrite_column_in_place(row, 0, Value()));             // NULL value
  EXPECT_FALSE(*try_overwrite_column_in_place(row, 1, Value::integer(2)));   // NULL column
  EXPECT_FALSE(*try_overwrite_column_in_place(row, 3, Value::integer(2)));   // past the count
  EXPECT_FALSE(*try_overwrite_column_in_place(row, 2, Value::text("abc")));  // other size
  EXPECT_FALSE(*try_overwrite_column_in_place(row, 0, Value::date(1)));      // 4 bytes for 8
  EXPECT_TRUE(*try_overwrite_column_in_place(row, 2, Value::json("{}")));
  expect_row(row, {Value::integer(1), Value(), Value::json("{}")}, "json over text");
  const std::vector<float> big(kMaxVectorDimension + 1);
  EditableRow editable = EditableRow::owned(row);
  std::vector<std::uint8_t> scratch;
  EXPECT_FALSE(set_row_column(editable, 0, Value::vector(big), scratch).has_value());
  expect_row(editable.bytes(), {Value::integer(1), Value(), Value::json("{}")}, "oversized vector refused");
}

// Random edits of random rows, owned and borrowed, against a model row.
TEST(RowEdit, RandomEditsMatchAModel) {
  test::RandomValues random(test::test_seed("RowEdit.RandomEditsMatchAModel"));
  for (int round = 0; round < 200; ++round) {
    std::vector<Value> model(random.below(12));
    for (auto& v : model) {
      if (random.below(4) != 0) v = random.of(static_cast<ValueKind>(random.below(kValueKindCount)));
    }
    EditableRow row = EditableRow::owned(encoded(model));
    std::vector<std::uint8_t> scratch;
    for (int edit = 0; edit < 12; ++edit) {
      const std::size_t n = random.below(model.size() + 3);
      Value v = random.below(5) == 0 ? Value() : random.of(static_cast<ValueKind>(random.below(kValueKindCount)));
      if (random.below(3) == 0) {
        // Through a borrowed slice of the current bytes: either it fits or nothing changes.
        std::vector<std::uint8_t> page = row.buffer();
        const std::vector<std::uint8_t> before = page;
        EditableRow slice = EditableRow::borrowed(page);
        auto ok = set_row_column(slice, n, v, scratch);
        if (!ok) {
          ASSERT_EQ(to_hex(page), to_hex(before));
          continue;
        }
        row = EditableRow::owned(page);
      } else {
        // Read a column first so that the cache holds locations.
        (void)read_row_column_value(row, random.below(model.size() + 1));
        ASSERT_TRUE(set_row_column(row, n, v, scratch).has_value());
      }
      if (n >= model.size()) model.resize(n + 1);
      model[n] = v;
      expect_row(row.bytes(), model, "after an edit");
      ASSERT_TRUE(test::identical(*read_row_column_value(row, n), v)) << test::describe(v);
    }
  }
}

}  // namespace
}  // namespace roz::sql
