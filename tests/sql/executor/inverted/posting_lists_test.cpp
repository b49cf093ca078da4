#include "sql/executor/inverted/posting_lists.h"

#include <gtest/gtest.h>

#include <limits>

#include "sql/executor/inverted/inverted_fixture.h"
#include "sql/executor/inverted/phrase_search.h"
#include "sql/fts/fts_test_util.h"
#include "support/hex.h"
#include "support/seed.h"
#include "txn/read_counters.h"

namespace roz::sql {
namespace {

using namespace testing;
using fts::testing::and_;
using fts::testing::lex;
using fts::testing::phrase;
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
  EXPECT_EQ(error_of(load_posting_list(r, kIndexTree, prefix("big"), list)), "the operation was cancelled");
  const std::vector<std::uint8_t> terms[] = {bytes("big")};
  EXPECT_FALSE(intersect_postings(r, kIndexTree, terms, PostingKeyKind::Integer).has_value());
}

// A damaged index whose keys use wider forms than needed: in byte order they
// read 5, 6, 5. The walk reports it instead of going round.
TEST(PostingLists, KeysThatDoNotAscendAreAnError) {
  const std::vector<std::uint8_t> wide[] = {
      {0x04, 0x81, 0x05}, {0x04, 0x82, 0x00, 0x06}, {0x04, 0x83, 0x00, 0x00, 0x05}};
  auto db = raw_index({{fts::fts_index_key(bytes("t"), wide[0]), {}},
                       {fts::fts_index_key(bytes("t"), wide[1]), {}},
                       {fts::fts_index_key(bytes("t"), wide[2]), {}}});
  txn::ReadTxn r = db.manager->begin_read();
  const std::vector<std::uint8_t> terms[] = {bytes("t")};
  auto found = intersect_postings(r, kIndexTree, terms, PostingKeyKind::Integer);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "invalid value: posting keys out of order");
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

// Random documents over words of very different frequencies, enough of them
// that the long lists span many leaves and the short ones skip across them,
// keys below zero, across a change of key width or up to the largest:
// conjunctions (repeats and absent words included) and phrase chains read
// through skipping cursors give the documents @@ matches.
TEST(PostingLists, SkippingCursorsAgreeWithMatching) {
  std::mt19937_64 rng(roz::test::storage_seed("PostingLists.SkippingCursorsAgreeWithMatching"));
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Word i is drawn with weight 1 / 2^i: "w0" is in almost every document,
  // the last in a few.
  const std::vector<std::string> words = {"wa", "wb", "wc", "wd", "we", "wf", "wg", "wh", "wi", "wj"};
  const auto draw = [&] {
    std::size_t i = 0;
    while (i + 1 < words.size() && pick(2) == 0) ++i;
    return words[i];
  };
  for (int round = 0; round < roz::test::rounds(4); ++round) {
    std::vector<IndexedDocument> documents;
    const std::int64_t starts[] = {-static_cast<std::int64_t>(pick(500)),
                                   (std::int64_t{1} << (8 * (4 + pick(4)))) - static_cast<std::int64_t>(pick(3000)),
                                   std::numeric_limits<std::int64_t>::max() - 1'000'000'000};
    std::int64_t id = starts[round % 3];
    for (std::size_t n = 2000 + pick(2000); n > 0; --n) {
      id += 1 + static_cast<std::int64_t>(pick(pick(10) == 0 ? 100000 : 3));
      std::string text;
      for (std::size_t w = 1 + pick(6); w > 0; --w) text += draw() + " ";
      auto vector = fts::to_tsvector(IndexKind::kFtsEnglish, text, nullptr);
      ASSERT_TRUE(vector.has_value());
      documents.push_back({{Value::integer(id)}, *vector});
    }
    auto db = index_db(documents);
    txn::ReadTxn r = db.manager->begin_read();
    for (int q = 0; q < 30; ++q) {
      const auto term = [&] { return pick(20) == 0 ? std::string("zz") : draw(); };
      std::vector<std::vector<std::uint8_t>> terms = {bytes(term())};
      fts::TsQueryTree conjunction = lex(std::string(terms[0].begin(), terms[0].end()));
      for (std::size_t more = pick(4); more > 0; --more) {
        terms.push_back(bytes(term()));
        conjunction = and_(std::move(conjunction), lex(std::string(terms.back().begin(), terms.back().end())));
      }
      fts::TsQueryTree chain = phrase(lex(draw()), lex(draw()), static_cast<std::uint16_t>(pick(3)));
      if (pick(2) == 0) chain = phrase(std::move(chain), lex(draw()), static_cast<std::uint16_t>(1 + pick(2)));
      const std::pair<const fts::TsQueryNode*, bool> queries[] = {{conjunction.get(), false}, {chain.get(), true}};
      for (const auto& [query, is_phrase] : queries) {
        auto found = is_phrase ? phrase_search(r, kIndexTree, *query, PostingKeyKind::Integer)
                               : intersect_postings(r, kIndexTree, terms, PostingKeyKind::Integer);
        ASSERT_TRUE(found.has_value()) << found.error().message();
        std::vector<std::int64_t> slow;
        for (const IndexedDocument& d : documents) {
          if (matches(d, *query)) slow.push_back(d.key[0].as_integer());
        }
        const std::vector<std::int64_t> fast = *found ? (*found)->integers : std::vector<std::int64_t>{};
        ASSERT_EQ(fast, slow) << fts::format_tsquery_node(*query);
      }
    }
  }
}

}  // namespace
}  // namespace roz::sql
