#include "sql/fts/tsvector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "support/hex.h"

namespace roz::sql::fts {
namespace {

using roz::test::from_hex;
using roz::test::to_hex;
using testing::error_of;
using testing::tsv;
using testing::tsv_text;

// Every entry of the bytes, as "lexeme:hex words", or the error.
std::string read_all(std::span<const std::uint8_t> bytes) {
  auto iter = TsVectorIter::open(bytes);
  if (!iter) return iter.error().message();
  std::string out;
  while (true) {
    auto entry = iter->next();
    if (!entry) return out + "error: " + entry.error().message();
    if (!*entry) return out;
    out += std::string((*entry)->lexeme) + ":";
    for (std::uint16_t w : (*entry)->positions) out += to_hex(std::vector<std::uint8_t>{std::uint8_t(w >> 8), std::uint8_t(w)});
    out += " ";
  }
}

TEST(TsVectorReader, StoredForms) {
  struct Case {
    std::string hex;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"", "invalid value: empty tsvector"},
      {"00000000", "invalid value: truncated tsvector header"},
      {"0000000000", ""},
      // Bytes behind the N-th entry are ignored.
      {"00010000000100610000" "ffff", "a: "},
      {"0001000000010061010005c0", "a:c005 "},
      {"0002000000010061000000", "a: error: invalid value: truncated tsvector lex"},
      {"000100000003006100", "error: invalid value: truncated lex bytes"},
      {"00010000000100610a", "error: invalid value: truncated pos count"},
      {"00010000000100610200010000", "error: invalid value: truncated positions"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(from_hex(c.hex)), c.read) << c.hex;
}

TEST(TsVectorBuilder, KeepsOrderAndLimits) {
  TsVectorBuilder builder;
  ASSERT_TRUE(builder.add_position("b", 5, 3).has_value());
  ASSERT_TRUE(builder.add_position("b", 5, 0).has_value());
  ASSERT_TRUE(builder.add_position("b", 5, 3).has_value());
  ASSERT_TRUE(builder.add_position("b", 2, 1).has_value());
  ASSERT_TRUE(builder.add_lexeme("b").has_value());
  ASSERT_TRUE(builder.add_lexeme("a").has_value());
  // Unsigned byte order: a proper prefix first, high bytes last.
  ASSERT_TRUE(builder.add_position("\xC3\xA9", 1, 0).has_value());
  ASSERT_TRUE(builder.add_position("ab", 1, 0).has_value());
  EXPECT_FALSE(builder.position_overflow());
  // (2, C), then (5, D) before (5, A): 4002 0005 c005.
  EXPECT_EQ(to_hex(encode_tsvector(std::move(builder))),
            "0004000000" "0100610000" "0200616201000100" "01006203000240050005c0" "0200c3a901000100");
}

TEST(TsVectorBuilder, PositionsOutOfRangeMarkTheValue) {
  // Position 0 is dropped and marks the value; one past 16383 stands at it.
  TsVectorBuilder zero;
  ASSERT_TRUE(zero.add_position("x", 0, 0).has_value());
  EXPECT_TRUE(zero.position_overflow());
  EXPECT_EQ(to_hex(encode_tsvector(std::move(zero))), "0100000000");
  TsVectorBuilder far;
  for (std::uint16_t position : {16383, 16384, 65535}) ASSERT_TRUE(far.add_position("x", position, 0).has_value());
  EXPECT_FALSE(far.position_overflow());
  EXPECT_EQ(tsv_text(encode_tsvector(std::move(far))), "'x':16383");
  TsVectorBuilder full;
  for (std::uint16_t p = 1; p <= 256; ++p) ASSERT_TRUE(full.add_position("x", p, 0).has_value());
  EXPECT_FALSE(full.position_overflow());
  const std::vector<std::uint8_t> bytes = encode_tsvector(std::move(full));
  EXPECT_EQ(tsv_text(bytes).find(",256"), std::string::npos);
  EXPECT_NE(tsv_text(bytes).find(",255"), std::string::npos);
}

TEST(TsVectorBuilder, LexemeLengthLimit) {
  TsVectorBuilder builder;
  EXPECT_EQ(error_of(builder.add_lexeme(std::string(65535, 'a'))), "ok");
  EXPECT_EQ(error_of(builder.add_lexeme(std::string(65536, 'a'))),
            "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
  EXPECT_EQ(error_of(builder.add_position(std::string(65536, 'a'), 0, 0)),
            "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
  EXPECT_FALSE(builder.position_overflow());
  auto bytes = encode_tsvector_cancellable(std::move(builder), nullptr);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 5u + 4 + 65535);
}

TEST(TsVectorConcat, UnionOfEntries) {
  struct Case {
    std::string left;
    std::string right;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"cat:1 dog:2", "cat:1 dog:2", "'cat':1,3 'dog':2,4"},
      {"a:1", "a:1A", "'a':1,2A"},
      {"a:1 bare", "b:3 bare", "'a':1 'b':4 'bare'"},
      {"bare", "bare:2", "'bare':2"},
      {"a b", "a:2 c:1", "'a':2 'b' 'c':1"},
      {"", "x:7", "'x':7"},
      {"a:3A b:1", "a:3A", "'a':3A,6A 'b':1"},
      // Shifted past 16383: the occurrence stands at 16383.
      {"a:16380", "b:3 c:4 d:2A", "'a':16380 'b':16383 'c':16383 'd':16382A"},
      {"a:16383", "b:5", "'a':16383 'b':16383"},
  };
  for (const Case& c : cases) {
    auto v = tsvector_concat(tsv(c.left), tsv(c.right), nullptr);
    ASSERT_TRUE(v.has_value()) << error_of(v);
    EXPECT_EQ(tsv_text(v->as_bytes()), c.result) << c.left << " || " << c.right;
  }
  // The operands' overflow flags are not carried over.
  const std::vector<std::uint8_t> flagged = from_hex("0100000000");
  auto v = tsvector_concat(flagged, flagged, nullptr);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_hex(v->as_bytes()), "0000000000");
  EXPECT_EQ(error_of(tsvector_concat(from_hex("000000"), flagged, nullptr)),
            "invalid value: truncated tsvector header");
  EXPECT_EQ(error_of(tsvector_concat(flagged, {}, nullptr)), "invalid value: empty tsvector");
}

TEST(TsVectorLength, CountsEntriesAndReportsDamage) {
  EXPECT_EQ(tsvector_length(tsv("a:1 b c:3"), nullptr)->as_integer(), 3);
  EXPECT_EQ(tsvector_length(tsv(""), nullptr)->as_integer(), 0);
  EXPECT_EQ(error_of(tsvector_length(from_hex("0002000000010061000000"), nullptr)),
            "invalid value: truncated tsvector lex");
  const CancelFlag set{true};
  EXPECT_TRUE(tsvector_length(tsv("a"), &set).error().is_interrupted());
}

// Every call that takes a flag fails with the cancellation error when it is
// set, and gives the flagless result when it is clear.
TEST(TsVectorCancel, FlagIsHonoured) {
  const CancelFlag set{true};
  const CancelFlag clear{false};
  const std::vector<std::uint8_t> v = tsv("a:1,2 b:3");
  EXPECT_TRUE(tsvector_concat(v, v, &set).error().is_interrupted());
  EXPECT_EQ(tsv_text(tsvector_concat(v, v, &clear)->as_bytes()), "'a':1,2,4,5 'b':3,6");
  EXPECT_TRUE(decode_tsvector_entries(v, &set).error().is_interrupted());
  EXPECT_EQ(decode_tsvector_entries(v, &clear)->entries.size(), 2u);
  TsVectorBuilder builder;
  ASSERT_TRUE(builder.add_lexeme("a").has_value());
  EXPECT_TRUE(encode_tsvector_cancellable(std::move(builder), &set).error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql::fts
