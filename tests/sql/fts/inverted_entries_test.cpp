#include "sql/fts/inverted_entries.h"

#include <gtest/gtest.h>

#include <random>

#include "fts_test_util.h"
#include "sql/fts/text_search_functions.h"
#include "sql/json/gin_terms.h"
#include "sql/stmt/ddl.h"
#include "support/hex.h"
#include "support/seed.h"

namespace roz::sql::fts {
namespace {

using testing::error_of;
using testing::tsv;

constexpr std::uint8_t kGin = IndexKind::kGinTag;
constexpr std::uint8_t kFts = IndexKind::kFtsTag;

// "lexeme=value hex" per entry, space separated; or the error message.
std::string show(const std::expected<std::vector<InvertedEntry>, SqlError>& entries) {
  if (!entries) return entries.error().message();
  std::string out;
  for (const InvertedEntry& e : *entries) {
    if (!out.empty()) out += ' ';
    out += std::string(e.key.begin(), e.key.end()) + "=" + roz::test::to_hex(e.value);
  }
  return out;
}

TEST(InvertedEntries, FullTextEntries) {
  struct Case {
    const char* what;
    Value value;
    std::uint8_t config;
    const char* entries;
  };
  const Case cases[] = {
      // The stop words hold positions 1, 3 and 4 but make no entries.
      {"stems share one entry", Value::text("The cat and the cats"), 1, "cat=02000500"},
      {"simple keeps every word", Value::text("the cat the"), 0, "cat=0200 the=01000300"},
      {"repeated word", Value::text("the cat and the cat"), 1, "cat=02000500"},
      // Weighted words ascend by position: C003 (3A) before 0005 (5D).
      {"tsvector weights", Value::tsvector(tsv("a:3A,5 b:2B")), 1, "a=03c00500 b=0280"},
      {"tsvector bare lexeme", Value::tsvector(tsv("bare x:1")), 0, "bare= x=0100"},
      {"null", Value::null(), 1, ""},
      {"empty text", Value::text(""), 1, ""},
      {"stop words only", Value::text("the and of"), 1, ""},
      {"empty tsvector value", Value::tsvector(tsv("")), 1, ""},
      {"integer", Value::integer(3), 1, "unsupported: FTS index requires TEXT or TSVECTOR, got INTEGER"},
      {"no tsvector bytes", Value::tsvector(std::vector<std::uint8_t>{}), 1, "invalid value: empty tsvector"},
      {"short tsvector", Value::tsvector(std::vector<std::uint8_t>{0, 1, 0}), 1,
       "invalid value: truncated tsvector header"},
      {"unknown config", Value::text("cat"), 2, "invalid value: unknown FTS config_id: 2"},
      {"unknown config before null", Value::null(), 2, "invalid value: unknown FTS config_id: 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(update_fts_index(c.value, kFts, c.config, nullptr)), c.entries) << c.what;
}

// The entries of a text, under simple and english, are those of its
// tsvector.
void expect_entries_of_its_tsvector(const std::string& text) {
  for (std::uint8_t config : {0, 1}) {
    auto entries = update_fts_index(Value::text(text), kFts, config, nullptr);
    auto vector = to_tsvector(config, text, nullptr);
    ASSERT_TRUE(entries.has_value() && vector.has_value());
    auto expected = update_fts_index(*vector, kFts, config, nullptr);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(*entries, *expected) << "config " << int{config} << " text [" << text.substr(0, 200) << "]";
  }
}

// Text entries hold what the text's tsvector holds: the last position, which
// later words share, and the 255 words a lexeme keeps included.
TEST(InvertedEntries, TextEntriesMatchTheTsvector) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += i % 3 ? "cat " : "dog ";
  std::string past_cap;
  for (int i = 0; i < 16390; ++i) past_cap += i == 16385 ? "late " : "word ";
  for (const std::string& text : {std::string("Quick brown foxes jump over the lazy dogs; the fox!"), many, past_cap}) {
    expect_entries_of_its_tsvector(text);
  }
  // A word past the last position stands at it, once.
  auto capped = update_fts_index(Value::text(past_cap), kFts, 0, nullptr);
  ASSERT_EQ(capped->size(), 2u);
  EXPECT_EQ(capped->front().value, (std::vector<std::uint8_t>{0xFF, 0x3F}));
  EXPECT_EQ(capped->back().value.size(), 2 * kMaxPositionsPerLexeme);
}

// Random texts whose words share long heads, repeat, reach past eight bytes
// or hold non-ASCII letters: the entries of the text are those of its
// tsvector, which are ordered and grouped apart from the text's own path.
TEST(InvertedEntries, TextEntriesMatchTheTsvectorOnRandomTexts) {
  std::mt19937_64 rng(roz::test::storage_seed("InvertedEntries.TextEntriesMatchTheTsvectorOnRandomTexts"));
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> heads = {"a", "ab", "generaliz", "generalizations", "zz", "Run", "\xC3\xA9t\xC3\xA9",
                                          "the", "x"};
  const std::vector<std::string> tails = {"", "", "a", "b", "ing", "ation", "ed", "s", "\xC3\xA9", "1"};
  for (int round = 0; round < roz::test::rounds(400); ++round) {
    std::string text;
    for (std::size_t n = pick(60); n > 0; --n) {
      text += heads[pick(heads.size())] + tails[pick(tails.size())];
      text += pick(8) == 0 ? ", " : " ";
    }
    expect_entries_of_its_tsvector(text);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(InvertedEntries, GinAndOtherKinds) {
  const Value document = Value::json(R"({"a":[1,"x"]})");
  auto keys = json::jsonb_gin_keys(document, json::kJsonbPathOps, nullptr);
  auto entries = update_fts_index(document, kGin, json::kJsonbPathOps, nullptr);
  ASSERT_TRUE(keys.has_value() && entries.has_value());
  ASSERT_EQ(entries->size(), keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    EXPECT_EQ(entries->at(i).key, keys->at(i));
    EXPECT_TRUE(entries->at(i).value.empty());
  }
  EXPECT_EQ(show(update_fts_index(document, kGin, json::kJsonbOps, nullptr)),
            std::string("\x01") + "a= " + "\x03" + "1= \x03x=");
  EXPECT_EQ(error_of(update_fts_index(Value::text("{}"), kGin, 0, nullptr)),
            "type mismatch: expected JSON or JSONB, got TEXT");
  EXPECT_EQ(show(update_fts_index(Value::text("cat"), IndexKind::kAnnTag, 0, nullptr)), "");

  CancelFlag cancelled{true};
  for (std::uint8_t kind : {kGin, kFts}) {
    auto r = update_fts_index(kind == kGin ? document : Value::text("cat"), kind, 0, &cancelled);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_interrupted());
  }
  CancelFlag clear{false};
  EXPECT_EQ(show(update_fts_index(Value::text("a b c"), kFts, 0, &clear)), "a=0100 b=0200 c=0300");
}

TEST(InvertedEntries, StoredKeys) {
  const std::vector<std::uint8_t> cat = {'c', 'a', 't'};
  const std::vector<std::uint8_t> row = {0x04, 0x81, 0x07};
  EXPECT_EQ(roz::test::to_hex(fts_index_key(cat, row)), "6361741f048107");
  // 'cat' entries all start with its prefix; 'cattle' entries do not.
  const auto prefix = posting_prefix(cat);
  EXPECT_EQ(roz::test::to_hex(prefix), "6361741f");
  const std::vector<std::uint8_t> cattle = {'c', 'a', 't', 't', 'l', 'e'};
  const auto other = fts_index_key(cattle, row);
  EXPECT_FALSE(std::equal(prefix.begin(), prefix.end(), other.begin()));
}

}  // namespace
}  // namespace roz::sql::fts
