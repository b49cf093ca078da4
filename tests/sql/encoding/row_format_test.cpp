#include "sql/encoding/row_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "support/seed.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using test::hex;
using test::to_hex;

std::vector<std::uint8_t> encoded(std::span<const Value> values) {
  std::vector<std::uint8_t> out;
  auto ok = encode_row(values, out);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  return out;
}

std::vector<std::uint8_t> cell_bytes(const Value& v) {
  std::vector<std::uint8_t> out;
  auto ok = encode_column_value(v, out);
  EXPECT_TRUE(ok.has_value());
  return out;
}

// A one-column compact row holding a variable-width cell with this tag and payload.
std::vector<std::uint8_t> one_cell_row(std::uint8_t tag, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> row = hex("01 80 00");
  row.push_back(tag);
  for (int i = 0; i < 4; ++i) row.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
  row.insert(row.end(), payload.begin(), payload.end());
  return row;
}

TEST(RowFormat, ByteVectors) {
  const float comps[] = {1.0f, 2.0f};
  struct Case {
    const char* what;
    std::vector<Value> values;
    const char* row;
  };
  const Case cases[] = {
      {"no values", {}, "00 80"},
      {"three NULLs", {Value(), Value(), Value()}, "03 80 07"},
      {"Integer 1", {Value::integer(1)}, "01 80 00 04 01 00 00 00 00 00 00 00"},
      {"abc, NULL, true", {Value::text("abc"), Value(), Value::boolean(true)},
       "03 80 02 02 03 00 00 00 61 62 63 03 01"},
      {"nine columns, the last NULL",
       {Value::boolean(false), Value::boolean(false), Value::boolean(false), Value::boolean(false),
        Value::boolean(false), Value::boolean(false), Value::boolean(false), Value::boolean(false), Value()},
       "09 80 00 01 03 00 03 00 03 00 03 00 03 00 03 00 03 00 03 00"},
      {"date and interval", {Value::date(-1), Value::interval(1, -1, 2)},
       "02 80 00 07 FF FF FF FF 09 01 00 00 00 FF FF FF FF 02 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(encoded(c.values)), to_hex(hex(c.row))) << c.what;
  }
  EXPECT_EQ(to_hex(cell_bytes(Value::vector(comps))), to_hex(hex("0F 0A 00 00 00 02 00 00 00 80 3F 00 00 00 40")));
  EXPECT_EQ(to_hex(cell_bytes(Value::array(std::vector<Value>{Value::integer(1), Value()}))),
            to_hex(hex("0E 0F 00 00 00 02 00 00 00 00 04 01 00 00 00 00 00 00 00 FF")));
  EXPECT_EQ(to_hex(cell_bytes(Value::array(std::vector<Value>{Value::text("ab")}))),
            to_hex(hex("0E 0C 00 00 00 01 00 00 00 00 02 02 00 00 00 61 62")));
}

TEST(RowFormat, EarlierLayoutRowsStayReadable) {
  auto row = decode_full_row(hex("01 00 00 04 08 00 00 00 01 00 00 00 00 00 00 00"));
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), 1u);
  EXPECT_EQ((*row)[0].as_integer(), 1);
  // A fixed-width tag with its own length: the length must be the width.
  auto short_cell = decode_full_row(hex("01 00 00 04 04 00 00 00 01 00 00 00"));
  ASSERT_FALSE(short_cell.has_value());
  EXPECT_EQ(short_cell.error().message(), "invalid value: invalid fixed-width column length");
  // Array elements use fixed widths whatever the row's layout.
  auto old_array = decode_full_row(hex("01 00 00 0E 0E 00 00 00 01 00 00 00 00 04 07 00 00 00 00 00 00 00"));
  ASSERT_TRUE(old_array.has_value()) << old_array.error().message();
  EXPECT_EQ((*old_array)[0].as_array()[0].as_integer(), 7);
}

TEST(RowFormat, RoundTripsEveryKind) {
  const std::uint64_t seed = test::test_seed("RowFormat.RoundTripsEveryKind");
  SCOPED_TRACE("seed " + std::to_string(seed));
  test::RandomValues random(seed);
  for (int round = 0; round < 300; ++round) {
    std::vector<Value> row(random.below(20));
    for (auto& v : row) v = random.of(static_cast<ValueKind>(random.below(kValueKindCount)));
    const std::vector<std::uint8_t> bytes = encoded(row);
    auto back = decode_full_row(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->size(), row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      ASSERT_TRUE(test::identical((*back)[i], row[i])) << test::describe(row[i]);
      if (row[i].kind() == ValueKind::Real) {
        // Rows keep a real's exact bits (-0.0 and NaN payloads too).
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*back)[i].as_real()), std::bit_cast<std::uint64_t>(row[i].as_real()));
      }
    }
  }
}

TEST(RowFormat, DecoderErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> row;
    const char* message;
  };
  const Case cases[] = {
      {"one byte", hex("01"), "row data too short"},
      {"nine columns, one bitmap byte", hex("09 80 00"), "truncated null bitmap"},
      {"missing cell", hex("01 80 00"), "truncated column data"},
      {"short length field", hex("01 80 00 02 01 00"), "truncated column data"},
      {"short payload", hex("01 80 00 02 05 00 00 00 61"), "truncated column value"},
      {"short fixed payload", hex("01 80 00 04 01 00"), "truncated column value"},
      {"tag 0 with a length", one_cell_row(0, hex("61")), "unknown column type tag: 0"},
      {"tag 16", one_cell_row(16, {}), "unknown column type tag: 16"},
      {"bad UTF-8 text", one_cell_row(kTagText, hex("C3")), "invalid UTF-8 in column"},
      {"bad UTF-8 JSON", one_cell_row(kTagJson, hex("80")), "invalid UTF-8 in JSON column"},
      {"array length", one_cell_row(kTagArray, hex("01 00")), "truncated array length"},
      {"array count 5, three bytes", one_cell_row(kTagArray, hex("05 00 00 00 FF FF FF")),
       "truncated array elements"},
      {"array runs out", one_cell_row(kTagArray, hex("02 00 00 00 00 04 01 00 00 00 00 00 00 00")),
       "truncated array elements"},
      {"array element tag missing", one_cell_row(kTagArray, hex("01 00 00 00 00")), "truncated array element"},
      {"array marker 01", one_cell_row(kTagArray, hex("01 00 00 00 01")), "invalid array element marker"},
      {"array fixed element", one_cell_row(kTagArray, hex("01 00 00 00 00 04 01 00")),
       "truncated fixed-width array element"},
      {"array element length", one_cell_row(kTagArray, hex("01 00 00 00 00 02 01 00")),
       "truncated array element length"},
      {"array element payload", one_cell_row(kTagArray, hex("01 00 00 00 00 02 05 00 00 00 61")),
       "truncated variable-width array element"},
      {"array element tag 0", one_cell_row(kTagArray, hex("01 00 00 00 00 00 00 00 00 00")),
       "unknown column type tag: 0"},
      {"vector dimension", one_cell_row(kTagVector, hex("01")), "truncated vector"},
      {"vector payload", one_cell_row(kTagVector, hex("02 00 00 00 80 3F")), "truncated vector payload"},
  };
  for (const Case& c : cases) {
    auto row = decode_full_row(c.row);
    ASSERT_FALSE(row.has_value()) << c.what;
    EXPECT_EQ(row.error().message(), std::string("invalid value: ") + c.message) << c.what;
  }
}

TEST(RowFormat, RowsFromElsewhereMustBeExactlyAsEncoded) {
  const std::vector<Value> values = {Value::integer(7), Value(), Value::text("ab")};
  const std::vector<std::uint8_t> row = encoded(values);
  EXPECT_TRUE(check_exact_row(row));
  EXPECT_TRUE(check_exact_row(hex("00 80")));  // no columns
  std::vector<std::uint8_t> trailing = row;
  trailing.push_back(0);
  std::vector<std::uint8_t> padded = row;
  padded[2] |= 0x80;  // column 7 of a three-column row
  const struct {
    std::vector<std::uint8_t> row;
    const char* message;
  } cases[] = {
      {trailing, "row has 1 bytes after its last column"},
      {padded, "row null bitmap marks columns past its last"},
      {hex("01 80 00 02 05 00 00 00 61"), "truncated column value"},
  };
  for (const auto& c : cases) {
    auto checked = check_exact_row(c.row);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message(), std::string("invalid value: ") + c.message);
  }
  EXPECT_TRUE(decode_full_row(trailing) && decode_full_row(padded));  // a stored row may carry either
}

TEST(RowFormat, DecodeChosenColumns) {
  const std::vector<Value> values = {Value::integer(10), Value(), Value::text("x"), Value::real(2.5)};
  const std::vector<std::uint8_t> row = encoded(values);
  std::vector<Value> out(4, Value::integer(-1));
  const std::uint16_t positions[] = {1, 3, 7};  // 7 is past the stored count
  const std::size_t slots[] = {2, 0, 1};
  ASSERT_TRUE(decode_row_columns(row, positions, slots, out).has_value());
  EXPECT_TRUE(out[2].is_null());
  EXPECT_EQ(out[0].as_real(), 2.5);
  EXPECT_EQ(out[1].as_integer(), -1);  // left as the caller filled it
  EXPECT_EQ(out[3].as_integer(), -1);

  // A damaged cell after the wanted ones is never read.
  std::vector<std::uint8_t> damaged = row;
  damaged.resize(damaged.size() - 3);
  const std::uint16_t first[] = {0};
  const std::size_t slot0[] = {0};
  EXPECT_TRUE(decode_row_columns(damaged, first, slot0, out).has_value());
  EXPECT_EQ(out[0].as_integer(), 10);
  const std::uint16_t last[] = {3};
  EXPECT_FALSE(decode_row_columns(damaged, last, slot0, out).has_value());
}

// Cells located in one pass decode to the values of the full decode, for
// rows of every layout and random sets of wanted columns, NULLs and columns
// past the row included.
TEST(RowFormat, LocatedCellsAgreeWithTheFullDecode) {
  std::mt19937_64 rng(test::storage_seed("RowFormat.LocatedCellsAgreeWithTheFullDecode"));
  auto random_value = [&]() -> Value {
    switch (rng() % 6) {
      case 0: return Value();
      case 1: return Value::integer(static_cast<std::int64_t>(rng()));
      case 2: return Value::text(std::string(rng() % 20, 'x'));
      case 3: return Value::real(static_cast<double>(rng() % 1000) / 8);
      case 4: return Value::boolean(rng() % 2 == 0);
      default: return Value::blob(std::vector<std::uint8_t>(rng() % 5, 7));
    }
  };
  for (int round = 0; round < test::rounds(400); ++round) {
    std::vector<Value> values(rng() % 12);
    for (Value& v : values) v = random_value();
    const std::vector<std::uint8_t> row = encoded(values);
    std::vector<std::uint16_t> slots;
    for (std::uint16_t s = 0; s < values.size() + 3; ++s) {
      if (rng() % 3 == 0) slots.push_back(s);
    }
    std::vector<LocatedCell> cells(slots.size());
    ASSERT_TRUE(locate_cells(row, slots, cells).has_value());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const auto one = locate_cell(row, slots[i]);
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(one->state, cells[i].state);
      if (slots[i] >= values.size()) {
        EXPECT_EQ(cells[i].state, LocatedCell::State::Missing) << slots[i];
      } else if (values[slots[i]].is_null()) {
        EXPECT_EQ(cells[i].state, LocatedCell::State::Null) << slots[i];
      } else {
        ASSERT_EQ(cells[i].state, LocatedCell::State::Present) << slots[i];
        auto decoded = decode_column_value(cells[i].cell.tag, cells[i].cell.payload(row));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->eq(values[slots[i]])) << slots[i];
      }
    }
  }
  // The earlier layout, with its lengths on fixed-width cells.
  const auto old = hex("02 00 00 04 08 00 00 00 01 00 00 00 00 00 00 00 02 01 00 00 00 61");
  std::vector<LocatedCell> cells(1);
  const std::uint16_t second[] = {1};
  ASSERT_TRUE(locate_cells(old, second, cells).has_value());
  EXPECT_EQ(decode_column_value(cells[0].cell.tag, cells[0].cell.payload(old))->as_text(), "a");
  // A damaged cell before a wanted one is an error; one after it is not read.
  const std::vector<Value> two = {Value::text("abc"), Value::integer(5)};
  std::vector<std::uint8_t> damaged = encoded(two);
  damaged[3 + 1] = 0xFF;  // the text's length
  auto located = locate_cell(damaged, 1);
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error().message(), "invalid value: truncated column value");
  std::vector<std::uint8_t> cut = encoded(two);
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(locate_cell(cut, 0).has_value());
  EXPECT_FALSE(locate_cell(cut, 1).has_value());
}

TEST(RowFormat, TemplatePath) {
  // Column 1 varies; columns 0 and 2 are constants.
  const std::vector<Value> constants = {Value::text("c"), Value::integer(0), Value()};
  RowTemplate t;
  ASSERT_TRUE(encode_row(constants, t.bytes).has_value());
  t.integer_slots.push_back({1, static_cast<std::uint32_t>(t.bytes.size() - 8)});

  std::vector<std::uint8_t> out;
  const std::vector<Value> row = {Value::text("ignored"), Value::integer(-2), Value()};
  ASSERT_TRUE(encode_row_with_template(t, row, out).has_value());
  EXPECT_EQ(to_hex(out), to_hex(encoded(std::vector<Value>{Value::text("c"), Value::integer(-2), Value()})));

  const std::vector<Value> with_null = {Value::text("d"), Value(), Value::boolean(true)};
  ASSERT_TRUE(encode_row_with_template(t, with_null, out).has_value());
  EXPECT_EQ(to_hex(out), to_hex(encoded(with_null)));

  // Anything but an INTEGER in a reserved slot is encoded in full, as
  // encode_row would.
  const std::vector<Value> with_text = {Value::text("c"), Value::text("7"), Value()};
  ASSERT_TRUE(encode_row_with_template(t, with_text, out).has_value());
  EXPECT_EQ(to_hex(out), to_hex(encoded(with_text)));
}

TEST(RowFormat, OversizedVectorsAreRefusedBeforeEncoding) {
  const std::vector<float> big(kMaxVectorDimension + 1, 0.5f);
  const std::vector<float> largest(kMaxVectorDimension, 0.5f);
  std::vector<std::uint8_t> out = {0xAA};
  for (const Value& v : {Value::vector(big), Value::array(std::vector<Value>{Value::integer(1), Value::vector(big)})}) {
    const std::vector<Value> row = {Value::integer(1), v};
    auto refused = encode_row(row, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "invalid value: vector of 65536 elements cannot be stored; the maximum is 65535");
    EXPECT_EQ(to_hex(out), "aa");  // nothing written
    EXPECT_FALSE(encode_column_value(v, out).has_value());
  }
  const std::vector<Value> row = {Value::vector(largest)};
  ASSERT_TRUE(encode_row(row, out).has_value());
  auto back = decode_full_row(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].as_vector().size(), kMaxVectorDimension);
}

// What the decoders would refuse is refused by the encoders: no stored row
// fails its own decoding.
TEST(RowFormat, TextThatIsNotUtf8IsRefusedBeforeEncoding) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::text("ab\xff"), "invalid value: TEXT value is not valid UTF-8 at byte 2"},
      {Value::json("\"\xed\xa0\x80\""), "invalid value: JSON value is not valid UTF-8 at byte 1"},
      {Value::array(std::vector<Value>{Value::text("ok"), Value::text("\x80")}),
       "invalid value: TEXT value is not valid UTF-8 at byte 0"},
  };
  for (const auto& [value, message] : cases) {
    std::vector<std::uint8_t> out = {0xAA};
    const std::vector<Value> row = {Value::integer(1), value};
    auto refused = encode_row(row, out);
    ASSERT_FALSE(refused.has_value()) << message;
    EXPECT_EQ(refused.error().message(), message);
    EXPECT_EQ(to_hex(out), "aa");  // nothing written
    EXPECT_FALSE(encode_column_value(value, out).has_value()) << message;
  }
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_row(std::vector<Value>{Value::text("\xc3\xa9"), Value::json("\"\xe2\x82\xac\"")}, out));
}

TEST(RowFormat, RowsWiderThanTheFormatAreRefused) {
  std::vector<std::uint8_t> out = {0xAA};
  const std::vector<Value> widest(kMaxRowColumns, Value::integer(1));
  ASSERT_TRUE(encode_row(widest, out).has_value());
  out = {0xAA};
  const std::vector<Value> wider(kMaxRowColumns + 1, Value());
  auto refused = encode_row(wider, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid value: encoded row exceeds 32767 physical columns");
  EXPECT_EQ(to_hex(out), "aa");
}

TEST(RowFormat, BorrowedColumns) {
  const std::vector<Value> values = {Value::text("hello"), Value::integer(3),
                                     Value::array(std::vector<Value>{Value::integer(4)})};
  const std::vector<std::uint8_t> row = encoded(values);
  auto header = read_row_header(row);
  ASSERT_TRUE(header.has_value());
  auto first = read_column_value(row, header->cells_start, header->compact);
  ASSERT_TRUE(first.has_value());
  auto ref = decode_column_ref(first->tag, first->payload(row));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->kind, ValueKind::Text);
  EXPECT_EQ(ref->text(), "hello");
  EXPECT_EQ(ref->bytes.data(), row.data() + first->payload_start);  // no copy

  auto second = read_column_value(row, first->payload_end, header->compact);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(decode_column_ref(second->tag, second->payload(row))->scalar.as_integer(), 3);
  auto third = read_column_value(row, second->payload_end, header->compact);
  ASSERT_TRUE(third.has_value());
  auto array_ref = decode_column_ref(third->tag, third->payload(row));
  ASSERT_TRUE(array_ref.has_value());
  EXPECT_EQ(array_ref->to_value()->as_array()[0].as_integer(), 4);

  auto bad = decode_column_ref(kTagText, hex("FF"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid value: invalid UTF-8 in column");
}

}  // namespace
}  // namespace roz::sql
