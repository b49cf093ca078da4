#include "sql/fts/ranking.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/fts/tsquery_construction.h"
#include "sql/fts/tsquery_parser.h"
#include "support/hex.h"

namespace roz::sql::fts {
namespace {

using roz::test::from_hex;
using namespace testing;

std::vector<std::uint8_t> query(std::string_view text) {
  auto tree = parse_tsquery(text, nullptr);
  EXPECT_TRUE(tree.has_value()) << text;
  return *encode_tsquery_bytes(**tree, nullptr);
}

double rank(std::string_view vector, std::string_view q, std::int64_t flags = 0) {
  auto r = rank_tsvector(tsv(vector), query(q), flags, nullptr);
  EXPECT_TRUE(r.has_value()) << error_of(r);
  return r ? r->as_real() : -1;
}

double rank_cd(std::string_view vector, std::string_view q, std::int64_t flags = 0) {
  auto r = rank_cover_density(tsv(vector), query(q), flags, nullptr);
  EXPECT_TRUE(r.has_value()) << error_of(r);
  return r ? r->as_real() : -1;
}

TEST(Ranking, Scores) {
  struct Case {
    std::string vector;
    std::string query;
    std::int64_t flags;
    double rank;
    double rank_cd;
  };
  const double three = 1 + std::log1p(2.0);
  const double two = 1 + std::log1p(1.0);
  // TS_RANK_CD as PostgreSQL computes it: each cover adds the harmonic mean
  // of its weights over 1 + the other words inside it.
  const std::vector<Case> cases = {
      {"cat:1,5A", "cat", 0, 2.308473517534921, 0.1 + 1.0},
      {"a:1 b:3", "a & b", 0, 2 * 0.1 * two, 0.1 / 2},
      {"a:1 b:3", "a & b", 32, 2 * 0.1 * two / (1 + 2 * 0.1 * two), 0.05 / 1.05},
      {"a:1", "a | b", 0, 0.1 * two, 0.1},
      {"a:1", "!!a", 0, 0.1 * two, 0.1},
      {"a:1", "!a", 0, 0, 0},
      {"a:1", "a & a", 0, 2 * 0.1 * two, 0.1},
      {"a b", "a & b", 0, 0, 0},
      // A phrase must hold inside a cover.
      {"a:1 b:3", "a <-> b", 0, 2 * 0.1 * two, 0},
      // A sum over the covers: a1 b2, then b2 .. a10 and a10 .. b20.
      {"a:1,10 b:2,20", "a & b", 0, 2 * 0.2 * three, 0.1 + 0.1 / 8 + 0.1 / 10},
      {"a:1A,2 b:3", "a & b", 0, (1.0 + 0.1) * three + 0.1 * two, 0.1},
      {"cat:1C catalog:2B", "cat:*", 0, 0.6 * three, 0.2 + 0.4},
      {"cat:1C catalog:2B", "cat:*B", 0, 0.4 * two, 0.4},
      // Normalisation by document length and lexeme count.
      {"a:1 b:3", "a", 1, 0.1 * two / (1 + std::log(2.0)), 0.1 / std::log(3.0)},
      {"a:1 b:3", "a", 2, 0.1 * two / 2, 0.1 / 2},
      {"a:1 b:3 c", "a", 8, 0.1 * two / 3, 0.1 / 3},
      {"a:1 b:3 c", "a", 16, 0.1 * two / (1 + std::log(3.0)), 0.1 / 2},
      {"a:1", "a", 1, 0.1 * two, 0.1 / std::log(2.0)},
      {"a:1", "a", 4 | 64 | 128, 0.1 * two, 0.1},
      {"a:1", "a", 256 | 4, 0.1 * two, 0.1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(rank(c.vector, c.query, c.flags), c.rank) << c.vector << " / " << c.query << " / " << c.flags;
    EXPECT_DOUBLE_EQ(rank_cd(c.vector, c.query, c.flags), c.rank_cd) << c.vector << " / " << c.query << " / " << c.flags;
  }
}

TEST(Ranking, Failures) {
  const std::vector<std::uint8_t> q = query("a");
  EXPECT_EQ(error_of(rank_tsvector({}, q, 0, nullptr)), "invalid value: empty tsvector");
  EXPECT_EQ(error_of(rank_cover_density(from_hex("000000"), q, 0, nullptr)), "invalid value: truncated tsvector header");
  EXPECT_EQ(error_of(rank_tsvector(tsv("a:1"), from_hex("0a"), 0, nullptr)), "invalid value: unknown tsquery tag: 10");
  const CancelFlag set{true};
  EXPECT_TRUE(rank_tsvector(tsv("a:1"), q, 0, &set).error().is_interrupted());
  EXPECT_TRUE(rank_cover_density(tsv("a:1"), q, 0, &set).error().is_interrupted());
}

// With a clear flag the cancellable sort and scan give the flagless scores,
// here over enough occurrences to merge several runs.
TEST(Ranking, PolledFormAgrees) {
  std::string spec;
  for (int w = 0; w < 12; ++w) {
    spec += " w" + std::to_string(w) + ":";
    for (int p = 0; p < 255; ++p) spec += std::to_string(1 + (p * 61 + w * 13) % 16000) + (p < 254 ? "," : "B");
  }
  const std::vector<std::uint8_t> vector = tsv(spec);
  const std::vector<std::uint8_t> q = query("w:* & w3 & !w4");
  const CancelFlag clear{false};
  EXPECT_EQ(rank_cover_density(vector, q, 0, &clear)->as_real(), rank_cover_density(vector, q, 0, nullptr)->as_real());
  EXPECT_EQ(rank_tsvector(vector, q, 0, &clear)->as_real(), rank_tsvector(vector, q, 0, nullptr)->as_real());
}

}  // namespace
}  // namespace roz::sql::fts
