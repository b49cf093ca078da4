#include "sql/executor/inverted/inverted_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string_view>

#include "sql/executor/inverted/inverted_fixture.h"
#include "sql/executor/scan_fixture.h"
#include "sql/fts/inverted_entries.h"
#include "sql/fts/tsvector.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;
using roz::test::begin_write;
using roz::test::commit;

IndexDef inverted_index(std::string name, IndexKind kind) {
  IndexDef index = index_on(std::move(name), {"2"});
  index.kind = kind;
  return index;
}

// (tenant, id) keys, or one id key when `tenant` is false; the indexed
// column is the third.
TableSchema table_with(std::string name, bool tenant, ValueKind type, IndexKind kind) {
  std::vector<ColumnDef> columns = {column("tenant", ValueKind::Integer), column("id", ValueKind::Integer),
                                    column("body", type)};
  if (!tenant) columns[0] = column("spare", ValueKind::Integer);
  return table_of(std::move(name), std::move(columns), tenant ? std::vector<std::uint16_t>{0, 1} : std::vector<std::uint16_t>{1},
                  {inverted_index("terms", kind)});
}

struct Corpus {
  roz::test::OpenDb db = roz::test::create_db();
  std::vector<TableSchema> tables;
};

// Random documents of a few words, as TEXT and as weighted TSVECTOR values
// (every third one the concatenation of two vectors, the right one's
// positions counted from 1 again), and random JSON documents under both
// operator classes, each in a table keyed by id and in one keyed by
// (tenant, id).
Corpus corpus(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const char* const words[] = {"cat", "dog", "quick", "brown", "fox", "bird", "red"};
  Corpus c;
  for (bool tenant : {false, true}) {
    const std::string suffix = tenant ? "_t" : "";
    c.tables.push_back(table_with("texts" + suffix, tenant, ValueKind::Text, IndexKind::fts(IndexKind::kFtsEnglish)));
    c.tables.push_back(table_with("vectors" + suffix, tenant, ValueKind::TsVector, IndexKind::fts(IndexKind::kFtsSimple)));
    c.tables.push_back(table_with("ops" + suffix, tenant, ValueKind::Jsonb, IndexKind::gin(GinOpClass::JsonbOps)));
    c.tables.push_back(table_with("paths" + suffix, tenant, ValueKind::Jsonb, IndexKind::gin(GinOpClass::JsonbPathOps)));
  }
  auto w = begin_write(*c.db.manager);
  for (const TableSchema& t : c.tables) create_table(w, t);
  for (int id = -20; id < 100; ++id) {
    std::string text;
    fts::TsVectorBuilder parts[2];
    const int n = 1 + pick(8);
    const int seam = id % 3 == 0 ? pick(n + 1) : n;
    for (int p = 1; p <= n; ++p) {
      const char* word = words[pick(7)];
      text += std::string(word) + " ";
      const auto position = static_cast<std::uint16_t>(p <= seam ? p : p - seam);
      EXPECT_TRUE(parts[p <= seam ? 0 : 1].add_position(word, position, static_cast<std::uint8_t>(pick(4))));
    }
    auto vector = fts::tsvector_concat(fts::encode_tsvector(std::move(parts[0])),
                                       fts::encode_tsvector(std::move(parts[1])), nullptr);
    EXPECT_TRUE(vector.has_value());
    const Value documents[] = {Value::text(text), vector ? *vector : Value::null(), random_json_object(rng)};
    for (const TableSchema& t : c.tables) {
      const ValueKind kind = t.columns()[2].data_type.kind;
      const Value& body = kind == ValueKind::Text ? documents[0] : kind == ValueKind::TsVector ? documents[1] : documents[2];
      const Row row = {Value::integer(id % 3), Value::integer(id), body};
      if (id % 17 == 5) continue;  // a few gaps
      write_row(w, t, row);
    }
  }
  for (const TableSchema& t : c.tables) fill_indexes(w, t);
  commit(std::move(w));
  return c;
}

std::vector<std::string> rows_shown(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) out.push_back(shown(row));
  return out;
}

// Through the index the rows are exactly those of the slow way, in key order.
TEST(InvertedScan, SameRowsAsAFullScan) {
  const std::uint64_t seed = roz::test::storage_seed("InvertedScan.SameRowsAsAFullScan");
  Corpus c = corpus(seed);
  txn::ReadTxn r = c.db.manager->begin_read();
  const char* const text_queries[] = {
      "body @@ to_tsquery('cat & dog')",           "body @@ to_tsquery('quick <-> brown')",
      "body @@ to_tsquery('cat <2> fox')",         "body @@ to_tsquery('(quick <-> brown) <-> fox')",
      "body @@ to_tsquery('cat & !dog')",          "body @@ to_tsquery('cat:* & bird')",
      "body @@ to_tsquery('red:AB & dog')",        "body @@ to_tsquery('zebra & cat')",
      "body @@ to_tsquery('cat & dog & fox & red')",
  };
  const char* const json_queries[] = {
      R"(body @> CAST('{"a":1}' AS JSONB))",      R"(body @> CAST('{"a":1.0}' AS JSONB))",
      R"(body @> CAST('{"b":[1]}' AS JSONB))",    R"(body @> CAST('{"c":{"a":1}}' AS JSONB))",
      R"(body @> CAST('{"a":"x","b":true}' AS JSONB))", R"(body @> CAST('{"b":null}' AS JSONB))",
      R"(body @> CAST('{"a":7}' AS JSONB))",
  };
  int inverted = 0;
  std::size_t found = 0;
  // The ids each full-text query finds, by table and query.
  std::map<std::pair<std::string, std::string>, std::string> found_ids;
  for (const TableSchema& t : c.tables) {
    const bool json = t.columns()[2].data_type.kind == ValueKind::Jsonb;
    for (const char* query : json ? std::span<const char* const>(json_queries) : std::span<const char* const>(text_queries)) {
      const Expr where = where_of(query);
      AccessPath path = plan_table_access(t, &where, true);
      inverted += path.is<AccessPath::InvertedScan>();
      auto through_index = scan_table(r, t, &where, std::nullopt, std::move(path));
      auto slow = rows_where(r, t, &where);
      ASSERT_TRUE(through_index.has_value() && slow.has_value()) << t.name << ": " << query;
      EXPECT_TRUE(through_index->where_applied);
      EXPECT_EQ(rows_shown(through_index->rows), rows_shown(*slow)) << t.name << ": " << query << " seed " << seed;
      found += slow->size();
      std::string& ids = found_ids[std::pair(t.name, std::string(query))];
      for (const Row& row : *slow) ids += std::to_string(row[1].as_integer()) + " ";
    }
  }
  // Without weights the vectors, concatenated ones included, find what
  // their texts find.
  for (const char* suffix : {"", "_t"}) {
    for (const char* query : text_queries) {
      if (std::string_view(query).find(':') != std::string_view::npos) continue;
      const std::string& vectors = found_ids[std::pair(std::string("vectors") + suffix, std::string(query))];
      const std::string& texts = found_ids[std::pair(std::string("texts") + suffix, std::string(query))];
      EXPECT_EQ(vectors, texts) << query << " seed " << seed;
    }
  }
  EXPECT_EQ(inverted, 2 * (9 + 9 + 7 + 7));
  EXPECT_GT(found, 300u);
}

TEST(InvertedScan, LookupEdges) {
  Corpus c = corpus(7);
  const TableSchema& texts = c.tables[0];
  const TableSchema& ops = c.tables[2];
  const std::string tree = index_tree_name(texts.name, "terms");
  // An entry whose row is gone is skipped.
  {
    auto w = begin_write(*c.db.manager);
    const std::vector<std::uint8_t> cat = {'c', 'a', 't'};
    ASSERT_TRUE(w.insert(txn::name_bytes(tree), fts::fts_index_key(cat, key_of({Value::integer(1000)})), {}));
    commit(std::move(w));
  }
  txn::ReadTxn r = c.db.manager->begin_read();
  auto lookup = [&](std::vector<std::string> terms, const char* filter, bool recheck, const TableSchema& t) {
    AccessPath::InvertedScan scan;
    scan.filter = where_of(filter);
    scan.btree_name = index_tree_name(t.name, "terms");
    for (const std::string& term : terms) scan.terms.emplace_back(term.begin(), term.end());
    scan.recheck = recheck;
    auto out = scan_table(r, t, nullptr, std::nullopt, AccessPath{std::move(scan)});
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? out->rows.size() : 0;
  };
  const Expr cat = where_of("body @@ to_tsquery('cat')");
  const std::size_t with_cat = rows_where(r, texts, &cat)->size();
  EXPECT_GT(with_cat, 10u);
  EXPECT_EQ(lookup({"cat"}, "body @@ to_tsquery('cat')", true, texts), with_cat);
  // Without a recheck the listed rows are the answer, whatever the filter says.
  EXPECT_EQ(lookup({"cat"}, "id < -1000", false, texts), with_cat);
  EXPECT_EQ(lookup({"cat"}, "id < -1000", true, texts), 0u);
  EXPECT_EQ(lookup({"cat", "zebra"}, "id > 0", false, texts), 0u);
  // No terms: every row is a candidate, tested by the filter.
  const std::size_t all = rows_where(r, ops, nullptr)->size();
  EXPECT_EQ(lookup({}, "body @> CAST('{}' AS JSONB)", true, ops), all);
  const Expr upper = where_of("id >= 50");
  EXPECT_EQ(lookup({}, "id >= 50", true, ops), rows_where(r, ops, &upper)->size());

  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  r.set_cancel_token(token);
  AccessPath::InvertedScan scan;
  scan.filter = where_of("body @@ to_tsquery('cat')");
  scan.btree_name = tree;
  scan.terms = {{'c', 'a', 't'}};
  EXPECT_TRUE(scan_inverted(r, texts, scan, nullptr).error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql
