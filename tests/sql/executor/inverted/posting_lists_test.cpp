#include "sql/executor/inverted/posting_lists.h"

#include <gtest/gtest.h>

#include "sql/executor/inverted/inverted_fixture.h"
#include "sql/fts/fts_test_util.h"
#include "support/hex.h"
#include "txn/read_counters.h"

namespace roz::sql {
namespace {

using namespace testing;
using fts::testing::tsv;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> int_key(std::int64_t id) { return key_bytes({Value::integer(id)}); }

std::vector<std::uint8_t> prefix(std::string_view term) { return fts::posting_prefix(bytes(term)); }

// Entries written as they are, for the shapes the row write path never makes.
roz::test::OpenDb raw_index(const std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& entries) {
  auto db = roz::test::create_db();
  auto w = roz::test::begin_write(*db.manager);
  EXPECT_TRUE(w.create_table(txn::name_bytes(kIndexTree)));
  for (const auto& [key, value] : entries) EXPECT_TRUE(w.insert(txn::name_bytes(kIndexTree), key, value));
  roz::test::commit(std::move(w));
  return db;
}

std::string error_of(const std::expected<void, SqlError>& r) { return r ? "ok" : r.error().message(); }

TEST(PostingLists, FourReaders) {
  auto db = raw_index({
      {fts::fts_index_key(bytes("cat"), int_key(1)), {0x01, 0x00, 0x05, 0x00, 0x07}},  // odd byte ignored
      {fts::fts_index_key(bytes("cat"), int_key(-3)), {0x02}},                         // no positions
      {fts::fts_index_key(bytes("cat"), int_key(7)), {0x03, 0x40}},                    // 3C
      {fts::fts_index_key(bytes("cattle"), int_key(2)), {0x01, 0x00}},
      {fts::fts_index_key(bytes("bad"), key_bytes({Value::text("k")})), {}},
  });
  txn::ReadTxn r = db.manager->begin_read();

  std::vector<std::int64_t> ids;
  ASSERT_TRUE(read_integer_postings(r, kIndexTree, prefix("cat"), ids));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-3, 1, 7}));

  PostingList list;
  ASSERT_TRUE(load_posting_list(r, kIndexTree, prefix("cat"), list));
  EXPECT_EQ(list.row_ids, ids);
  EXPECT_EQ(list.offsets, (std::vector<std::uint32_t>{0, 0, 2, 3}));
  EXPECT_EQ(list.positions, (std::vector<std::uint16_t>{1, 5, 0x4003}));
  EXPECT_EQ(std::vector<std::uint16_t>(list.positions_of(1).begin(), list.positions_of(1).end()),
            (std::vector<std::uint16_t>{1, 5}));

  std::vector<KeyBytes> keys;
  ASSERT_TRUE(read_posting_keys(r, kIndexTree, prefix("cat"), keys));
  EXPECT_EQ(keys, (std::vector<KeyBytes>{int_key(-3), int_key(1), int_key(7)}));

  std::vector<KeyPositions> with_positions;
  ASSERT_TRUE(read_postings_with_positions(r, kIndexTree, prefix("cat"), with_positions));
  ASSERT_EQ(with_positions.size(), 3u);
  EXPECT_EQ(with_positions[1].key, int_key(1));
  EXPECT_EQ(with_positions[1].positions, (std::vector<std::uint16_t>{1, 5}));
  EXPECT_TRUE(with_positions[0].positions.empty());

  // A text key where integers are expected; key bytes read it.
  std::vector<std::int64_t> bad;
  EXPECT_EQ(error_of(read_integer_postings(r, kIndexTree, prefix("bad"), bad)), "invalid value: not an integer key");
  PostingList bad_list;
  EXPECT_EQ(error_of(load_posting_list(r, kIndexTree, prefix("bad"), bad_list)), "invalid value: not an integer key");
  keys.clear();
  ASSERT_TRUE(read_posting_keys(r, kIndexTree, prefix("bad"), keys));
  EXPECT_EQ(keys, (std::vector<KeyBytes>{key_bytes({Value::text("k")})}));

  keys.clear();
  ASSERT_TRUE(read_posting_keys(r, kIndexTree, prefix("ca"), keys));
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(error_of(read_posting_keys(r, "__idx_missing", prefix("cat"), keys)), "storage error: table not found: __idx_missing");
}

TEST(PostingLists, ValuesChargeTheBudgetAndTokensStop) {
  // A value in an overflow chain is read whole although only keys are kept.
  auto db = raw_index({{fts::fts_index_key(bytes("big"), int_key(1)), std::vector<std::uint8_t>(4000, 1)},
                       {fts::fts_index_key(bytes("big"), int_key(2)), {0x01, 0x00}}});
  std::vector<std::int64_t> ids;
  {
    txn::ReadTxn r = db.manager->begin_read();
    r.set_read_budget(std::make_shared<txn::ReadBudget>(4001, 8000));
    EXPECT_EQ(error_of(read_integer_postings(r, kIndexTree, prefix("big"), ids)).rfind("storage error: read materialization budget exceeded", 0), 0u);
  }
  {
    txn::ReadTxn r = db.manager->begin_read();
    r.set_read_budget(std::make_shared<txn::ReadBudget>(4002, 8000));
    ids.clear();
    ASSERT_TRUE(read_integer_postings(r, kIndexTree, prefix("big"), ids));
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(r.read_budget()->remaining(), 0u);
  }
  txn::ReadTxn r = db.manager->begin_read();
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  r.set_cancel_token(token);
  PostingList list;
  EXPECT_EQ(error_of(load_posting_list(r, kIndexTree, prefix("big"), list)), "storage error: the operation was cancelled");
  const std::vector<std::uint8_t> terms[] = {bytes("big")};
  EXPECT_FALSE(intersect_postings(r, kIndexTree, terms, PostingKeyKind::Integer).has_value());
}

std::string shown(const std::optional<PostingKeys>& keys) {
  if (!keys) return "no entries";
  std::string out;
  for (std::int64_t id : keys->integers) out += (out.empty() ? "" : " ") + std::to_string(id);
  for (const KeyBytes& k : keys->bytes) {
    auto values = decode_key_values(k, 2);
    out += (out.empty() ? "" : " ") + std::to_string(values->at(0).as_integer()) + "/" +
           std::to_string(values->at(1).as_integer());
  }
  return out;
}

TEST(PostingLists, Intersection) {
  // a: 1 2 3 7 -5; b: 3 4 7 -5; c: 9 only.
  auto integer_db = index_db({{{Value::integer(1)}, Value::tsvector(tsv("a:1"))},
                              {{Value::integer(2)}, Value::tsvector(tsv("a:1"))},
                              {{Value::integer(3)}, Value::tsvector(tsv("a:1 b:2"))},
                              {{Value::integer(4)}, Value::tsvector(tsv("b:2"))},
                              {{Value::integer(7)}, Value::tsvector(tsv("b:1 a:2"))},
                              {{Value::integer(-5)}, Value::tsvector(tsv("a b"))},
                              {{Value::integer(9)}, Value::tsvector(tsv("c"))}});
  auto composite_db = index_db({{{Value::integer(2), Value::integer(1)}, Value::tsvector(tsv("a b"))},
                                {{Value::integer(1), Value::integer(9)}, Value::tsvector(tsv("a b"))},
                                {{Value::integer(1), Value::integer(3)}, Value::tsvector(tsv("a"))},
                                {{Value::integer(1), Value::integer(-4)}, Value::tsvector(tsv("b a"))}});
  struct Case {
    bool composite;
    std::vector<std::string> terms;
    const char* keys;
  };
  const Case cases[] = {
      {false, {"a", "b"}, "-5 3 7"},
      {false, {"b", "a", "b"}, "-5 3 7"},
      {false, {"a"}, "-5 1 2 3 7"},
      {false, {"a", "c"}, ""},
      {false, {"a", "zz", "b"}, "no entries"},
      {true, {"a", "b"}, "1/-4 1/9 2/1"},
      {true, {"b", "missing"}, "no entries"},
  };
  for (const Case& c : cases) {
    auto& db = c.composite ? composite_db : integer_db;
    txn::ReadTxn r = db.manager->begin_read();
    std::vector<std::vector<std::uint8_t>> terms;
    for (const std::string& t : c.terms) terms.push_back(bytes(t));
    auto found = intersect_postings(r, kIndexTree, terms, c.composite ? PostingKeyKind::Bytes : PostingKeyKind::Integer);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(shown(*found), c.keys);
  }

  // A term without entries ends the search before the terms after it.
  for (bool missing_first : {true, false}) {
    txn::ReadTxn r = integer_db.manager->begin_read();
    auto scope = txn::read_counters::register_scope(*integer_db.manager);
    std::vector<std::vector<std::uint8_t>> terms = {bytes("zz"), bytes("a")};
    if (!missing_first) std::swap(terms[0], terms[1]);
    ASSERT_FALSE(intersect_postings(r, kIndexTree, terms, PostingKeyKind::Integer)->has_value());
    EXPECT_EQ(scope.value(), missing_first ? 0u : 5u);
  }
}

}  // namespace
}  // namespace roz::sql
