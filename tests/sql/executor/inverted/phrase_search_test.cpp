#include "sql/executor/inverted/phrase_search.h"

#include <gtest/gtest.h>

#include <random>

#include "sql/executor/inverted/inverted_fixture.h"
#include "sql/fts/fts_test_util.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;
using fts::testing::lex;
using fts::testing::phrase;
using fts::testing::tsv;

std::vector<Value> key_of(bool composite, std::int64_t id) {
  if (composite) return {Value::integer(id % 3), Value::integer(id)};
  return {Value::integer(id)};
}

// The ids of the documents the chain matches, from the index ("no entries"
// when a lexeme has none) and by @@, both ascending; the index gives
// composite keys in (tenant, id) order, so those are sorted first.
std::pair<std::string, std::string> both_ways(const std::vector<IndexedDocument>& documents,
                                              const fts::TsQueryNode& chain, bool composite) {
  auto db = index_db(documents);
  txn::ReadTxn r = db.manager->begin_read();
  auto found = phrase_search(r, kIndexTree, chain, composite ? PostingKeyKind::Bytes : PostingKeyKind::Integer);
  EXPECT_TRUE(found.has_value()) << found.error().message();
  auto joined = [](std::vector<std::int64_t> ids) {
    std::string out;
    for (std::int64_t id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
    return out;
  };
  std::string from_index = "no entries";
  if (found && *found) {
    std::vector<std::int64_t> ids = (*found)->integers;
    for (const KeyBytes& k : (*found)->bytes) ids.push_back(decode_key_values(k, 2)->at(1).as_integer());
    if (composite) std::sort(ids.begin(), ids.end());
    from_index = joined(ids);
  }
  std::vector<std::int64_t> slow;
  for (const IndexedDocument& d : documents) {
    if (matches(d, chain)) slow.push_back(d.key.back().as_integer());
  }
  return {from_index, joined(slow)};
}

TEST(PhraseSearch, ChainsOverDocuments) {
  struct Case {
    const char* what;
    std::vector<const char*> texts;  // document i has id i + 1 (tenant id % 3)
    fts::TsQueryTree chain;
    const char* ids;
  };
  Case cases[] = {
      {"order matters", {"quick fox", "fox quick"}, phrase(lex("quick"), lex("fox")), "1"},
      {"exact distance", {"ant elk owl bee", "ant elk bee", "ant bee"}, phrase(lex("ant"), lex("bee"), 2), "2"},
      {"nested chain", {"ant bee cow", "ant bee elk cow", "cow ant bee"}, phrase(phrase(lex("ant"), lex("bee")), lex("cow")), "1"},
      {"repeated lexeme", {"ant ant", "ant", "ant bee ant"}, phrase(lex("ant"), lex("ant")), "1"},
      {"three lexemes", {"x quick brown fox", "quick brown dog fox", "brown fox quick"},
       phrase(phrase(lex("quick"), lex("brown")), lex("fox")), "1"},
      {"missing lexeme", {"ant bee"}, phrase(lex("ant"), lex("zz")), "no entries"},
      {"lists of different lengths", {"bee ant", "ant bee", "ant", "ant", "ant cow bee", "ant bee ant bee"}, phrase(lex("ant"), lex("bee")), "2 6"},
  };
  for (Case& c : cases) {
    std::vector<IndexedDocument> documents;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      documents.push_back({{}, Value::text(c.texts[i])});
    }
    for (bool composite : {false, true}) {
      for (std::size_t i = 0; i < documents.size(); ++i) documents[i].key = key_of(composite, static_cast<std::int64_t>(i + 1));
      auto [from_index, slow] = both_ways(documents, *c.chain, composite);
      EXPECT_EQ(from_index, c.ids) << c.what;
      if (from_index != "no entries") {
        EXPECT_EQ(from_index, slow) << c.what;
      }
    }
  }
}

TEST(PhraseSearch, WeightedPositionsMatchByPosition) {
  // a at 1 (weight A) and 5; b at 2: the words of a ascend by position.
  const std::vector<IndexedDocument> documents = {{{Value::integer(1)}, Value::tsvector(tsv("a:1A,5 b:2"))},
                                                  {{Value::integer(2)}, Value::tsvector(tsv("a:5B b:2C"))}};
  for (bool composite : {false, true}) {
    std::vector<IndexedDocument> keyed = documents;
    for (auto& d : keyed) d.key = key_of(composite, d.key.back().as_integer());
    EXPECT_EQ(both_ways(keyed, *phrase(lex("a"), lex("b")), composite), (std::pair<std::string, std::string>{"1", "1"}));
  }
}

// Random weighted documents over a few lexemes and random chains: the index
// answers as @@ does.
TEST(PhraseSearch, AgreesWithMatchingOnRandomDocuments) {
  const std::uint64_t seed = roz::test::storage_seed("PhraseSearch.AgreesWithMatchingOnRandomDocuments");
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const char* const words[] = {"a", "b", "c"};
  std::function<fts::TsQueryTree(int)> chain = [&](int depth) -> fts::TsQueryTree {
    if (depth == 0 || pick(3) == 0) return lex(words[pick(3)]);
    return phrase(chain(depth - 1), chain(depth - 1), static_cast<std::uint16_t>(pick(3)));
  };
  int matched = 0;
  for (int round = 0; round < roz::test::rounds(40); ++round) {
    std::vector<IndexedDocument> documents;
    for (int id = 1; id <= 30; ++id) {
      fts::TsVectorBuilder builder;
      for (int p = 1; p <= 12; ++p) {
        if (pick(6) == 0) continue;
        ASSERT_TRUE(builder.add_position(words[pick(3)], static_cast<std::uint16_t>(p), static_cast<std::uint8_t>(pick(4))));
      }
      documents.push_back({{Value::integer(id)}, Value::tsvector(fts::encode_tsvector(std::move(builder)))});
    }
    fts::TsQueryTree query = phrase(chain(1), chain(pick(2)), static_cast<std::uint16_t>(1 + pick(2)));
    for (bool composite : {false, true}) {
      for (auto& d : documents) d.key = key_of(composite, d.key.back().as_integer());
      auto [from_index, slow] = both_ways(documents, *query, composite);
      if (from_index == "no entries") from_index.clear();
      EXPECT_EQ(from_index, slow) << fts::format_tsquery_node(*query) << " seed " << seed;
      matched += !slow.empty();
    }
  }
  EXPECT_GT(matched, 0);
}

TEST(PhraseSearch, ChainShapes) {
  EXPECT_TRUE(is_pure_phrase(*phrase(phrase(lex("a"), lex("b")), lex("c"))));
  EXPECT_TRUE(is_pure_phrase(*lex("a")));
  EXPECT_FALSE(is_pure_phrase(*phrase(lex("a", true), lex("b"))));
  EXPECT_FALSE(is_pure_phrase(*phrase(lex("a", false, fts::kWeightMaskA), lex("b"))));
  EXPECT_FALSE(is_pure_phrase(*fts::testing::and_(lex("a"), lex("b"))));
  const auto chain = phrase(phrase(lex("a"), lex("b")), lex("a"), 3);
  const std::vector<std::string> lexemes = collect_phrase_lexemes(*chain);
  EXPECT_EQ(lexemes, (std::vector<std::string>{"a", "b", "a"}));
  const PhraseTree tree = PhraseTree::build(*chain, lexemes);
  EXPECT_EQ(tree.right().lexeme(), 0u);
  EXPECT_EQ(tree.distance(), 3);

  // a at 1 and 6, b at 2: (a <-> b) <3> a ends at 5 only when a stands there.
  const std::vector<std::uint16_t> a = {1, 5, 0x4006};
  const std::vector<std::uint16_t> b = {2};
  const std::span<const std::uint16_t> per_lexeme[] = {a, b, a};
  std::vector<std::uint16_t> ends;
  std::uint64_t steps = 0;
  ASSERT_TRUE(tree.match_positions(per_lexeme, ends, nullptr, steps));
  EXPECT_EQ(ends, (std::vector<std::uint16_t>{5}));
  json::CancelFlag cancelled{true};
  steps = 0;
  EXPECT_FALSE(tree.match_positions(per_lexeme, ends, &cancelled, steps).has_value());
  EXPECT_FALSE(phrase_pair_matches(a, b, 1, &cancelled, steps).has_value());
  steps = 1;
  EXPECT_TRUE(*phrase_pair_matches(a, b, 1, nullptr, steps));
  EXPECT_FALSE(*phrase_pair_matches(b, a, 2, nullptr, steps));
}

}  // namespace
}  // namespace roz::sql
