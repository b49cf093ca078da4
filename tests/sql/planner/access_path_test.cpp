#include "sql/planner/access_path.h"

#include <gtest/gtest.h>

#include "sql/eval/session_cells.h"
#include "sql/planner/index_candidates.h"
#include "sql/planner/planner_test_util.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {
namespace {

using namespace testing;

IndexDef fts_index(std::string name, std::string column_position) {
  IndexDef index = index_on(std::move(name), {std::move(column_position)});
  index.kind = IndexKind::fts(0);
  return index;
}

struct Case {
  const char* where;
  const char* path;
};

void expect_paths(const TableSchema& table, std::initializer_list<Case> cases, bool allow_inverted = true) {
  for (const Case& c : cases) {
    const Expr where = where_of(c.where);
    EXPECT_EQ(shown(plan_table_access(table, &where, allow_inverted)), c.path) << c.where;
  }
}

TEST(AccessPath, IntegerKeyCoercesConstants) {
  const TableSchema t = table_of("t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer),
                                       column("b", ValueKind::Text)},
                                 {0});
  StatementCells cells;
  const Value params[] = {Value::integer(7)};
  cells.set_parameters(params);
  expect_paths(t, {
                      {"id = 5", "PkLookup [5] covers"},
                      {"id = 5 AND id = 6", "PkLookup [6]"},
                      {"id = 5.0", "PkLookup [5] covers"},
                      {"id = 5.5", "FullScan"},
                      {"id = 9007199254740993.0", "FullScan"},
                      {"id = NULL", "FullScan"},
                      {"id = 'x'", "FullScan"},
                      {"id = '5'", "PkLookup [5] covers"},
                      {"' 5' < id", "PkRange [Gt 5] from 048105 covers"},
                      {"id = '5.5'", "FullScan"},
                      {"id BETWEEN '3' AND 'x' AND id < 9", "PkRange [Lt 9]"},
                      {"id = $1", "PkLookup [7] covers"},
                      {"$1 = id", "PkLookup [7] covers"},
                      {"id = $2", "FullScan"},
                      {"id = abs(-5)", "PkLookup [5] covers"},
                      {"id = 5 AND a = 1", "PkLookup [5]"},
                      {"id > 5.5", "PkRange [GtEq 6] from 048106 covers"},
                      {"id <= 5.5", "PkRange [Lt 6] covers"},
                      {"id >= CAST(-2.5 AS REAL)", "PkRange [GtEq -2] from 047ffd covers"},
                      {"5 < id", "PkRange [Gt 5] from 048105 covers"},
                      {"id < 10 AND id >= 2.5", "PkRange [Lt 10, GtEq 3] from 048103 covers"},
                      {"id > 3 AND id > 7", "PkRange [Gt 3, Gt 7] from 048107 covers"},
                      {"id BETWEEN 3 AND 9", "PkRange [GtEq 3, LtEq 9] from 048103 covers"},
                      {"id > 1 AND id BETWEEN 3 AND 9", "PkRange [Gt 1, GtEq 3, LtEq 9] from 048103 covers"},
                      {"id NOT BETWEEN 3 AND 9", "FullScan"},
                      {"id > 3 AND a = 1", "PkRange [Gt 3] from 048103"},
                      {"id > 3 OR id < 1", "FullScan"},
                      {"id <> 3", "FullScan"},
                      {"id > 1e300", "FullScan"},
                      {"id <= 9007199254740991.0", "PkRange [Lt 9007199254740992] covers"},
                      {"id <= 9007199254740992.0", "FullScan"},
                      {"id > -9007199254740992.0", "FullScan"},
                  });
}

TEST(AccessPath, RealKeyBoundsBothZeros) {
  const TableSchema t = table_of("r", {column("x", ValueKind::Real)}, {0});
  expect_paths(t, {
                      {"x < 0", "PkRange [Lt -0.0] covers"},
                      {"x >= 0", "PkRange [GtEq -0.0] from 058000000000000000 covers"},
                      {"x > 0.0", "PkRange [Gt 0.0] from 058000000000000000 covers"},
                      {"x <= 0", "PkRange [LtEq 0.0] covers"},
                      {"x = 0.0", "FullScan"},
                      {"x = 2", "PkLookup [2.0] covers"},
                      {"x = 'nan'", "FullScan"},
                  });
}

TEST(AccessPath, CollatedTextKeyGivesNoKeyPath) {
  const TableSchema t = table_of("n", {collated(column("name", ValueKind::Text), Collation::NoCase),
                                       column("k", ValueKind::Integer)},
                                 {0, 1});
  expect_paths(t, {{"name = 'a'", "FullScan"}, {"name = 'a' AND k = 1", "FullScan"}, {"name > 'a'", "FullScan"}});
  const TableSchema plain = table_of("p", {column("name", ValueKind::Text)}, {0});
  expect_paths(plain, {{"name = 'a'", "PkLookup ['a'] covers"}, {"name > 'a'", "PkRange [Gt 'a'] from 026100 covers"}});
}

TEST(AccessPath, PrimaryKeyPrefixAgainstIndexes) {
  const TableSchema t = table_of("t", {column("a", ValueKind::Integer), column("b", ValueKind::Integer),
                                       column("c", ValueKind::Integer), column("d", ValueKind::Text)},
                                 {0, 1}, {index_on("ix_c", {"2"})});
  expect_paths(t, {
                      {"a = 1", "PkPrefix [1]"},
                      {"a = 1 AND b = 2", "PkLookup [1, 2] covers"},
                      {"a = 1 AND c = 2", "Index ix_c [prefix 1] []"},
                      {"a = 1 AND d = 'x'", "PkPrefix [1]"},
                      {"a = abs(-1)", "FullScan"},
                      {"a = 1.0", "FullScan"},
                      {"b = 2", "FullScan"},
                      {"c > 2", "Index ix_c [prefix 0] [Gt 2]"},
                  });
}

TEST(AccessPath, IndexScoresAndTies) {
  auto table = [](std::vector<IndexDef> indexes) {
    return table_of("t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer),
                          column("b", ValueKind::Integer), column("name", ValueKind::Text)},
                    {0}, std::move(indexes));
  };
  expect_paths(table({index_on("first", {"1"}), index_on("second", {"1"})}), {{"a = 1", "Index first [prefix 1] []"}});
  expect_paths(table({index_on("u", {"1"}, true), index_on("ab", {"1", "2"})}),
               {{"a = 1 AND b > 2", "Index ab [prefix 1] [Gt 2]"}, {"a = 1", "Index u [prefix 1] [] unique"}});
  expect_paths(table({index_on("plain", {"1"}), index_on("u", {"1"}, true)}),
               {{"a = 1", "Index u [prefix 1] [] unique"}});
  expect_paths(table({index_on("ab", {"1", "2"})}), {{"b = 2", "FullScan"},
                                                     {"a = 1 AND a = 2", "Index ab [prefix 1] []"},
                                                     {"2 > b AND a = 1", "Index ab [prefix 1] [Lt 2]"},
                                                     {"a = 1 AND b = 'x'", "Index ab [prefix 1] []"},
                                                     {"a = 1 AND b > 'x'", "Index ab [prefix 1] []"},
                                                     {"a = 1 AND b > '2'", "Index ab [prefix 1] [Gt 2]"}});
  expect_paths(table({collated_key(index_on("folded", {"3"}), 0, Collation::NoCase)}), {{"name = 'x'", "FullScan"}});
  expect_paths(table({index_on("lower_name", {"expr:lower(name)"})}),
               {{"lower(name) = 'x'", "Index lower_name [prefix 1] []"},
                {"'x' = lower(Name)", "Index lower_name [prefix 1] []"},
                {"lower(name) = 5", "FullScan"},
                {"upper(name) = 'x'", "FullScan"}});
}

TEST(AccessPath, PartialIndexNeedsImpliedPredicate) {
  const TableSchema t = table_of("t", {column("id", ValueKind::Integer), column("deleted", ValueKind::Integer),
                                       column("k", ValueKind::Integer)},
                                 {0},
                                 {partial(index_on("live", {"1"}), "deleted IS NOT NULL"),
                                  partial(index_on("small_k", {"2"}), "k < 10")});
  expect_paths(t, {
                      {"deleted > 3", "Index live [prefix 0] [Gt 3]"},
                      {"deleted = 3 AND id > 0", "PkRange [Gt 0] from 0480"},
                      {"deleted IS NULL OR deleted > 3", "FullScan"},
                      {"k = 4 AND k < 10", "Index small_k [prefix 1] []"},
                      {"k = 4", "FullScan"},
                  });
}

TEST(AccessPath, IndexExtendingAPrimaryKeyRange) {
  auto table = [](std::vector<IndexDef> indexes) {
    return table_of("t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0},
                    std::move(indexes));
  };
  expect_paths(table({index_on("a_id", {"1", "0"})}), {{"a = 1 AND id > 5", "Index a_id [prefix 1] [Gt 5]"}});
  expect_paths(table({index_on("a_only", {"1"})}), {{"a = 1 AND id > 5", "PkRange [Gt 5] from 048105"}});
  const TableSchema with_path = table({index_on("a_id", {"1", "0"})});
  const Expr where = where_of("a = 1 AND id > 5");
  EXPECT_TRUE(index_next_key_is_primary_key(with_path, plan_table_access(with_path, &where, false)));
}

TEST(AccessPath, FullTextIndexAnswersAWholeMatch) {
  const TableSchema t = table_of("docs", {column("id", ValueKind::Integer), column("body", ValueKind::TsVector)},
                                 {0}, {fts_index("words", "1")});
  expect_paths(t, {
                      {"body @@ to_tsquery('cat & dog')", "Inverted [cat, dog]"},
                      {"body @@ to_tsquery('dog & cat & dog')", "Inverted [cat, dog]"},
                      {"body @@ to_tsquery('cat & (dog | bird)')", "Inverted [cat] recheck"},
                      {"body @@ to_tsquery('cat:A & dog')", "Inverted [cat, dog] recheck"},
                      {"body @@ to_tsquery('cat <-> dog')", "Inverted [cat, dog] recheck"},
                      {"body @@ to_tsquery('cat | dog')", "FullScan"},
                      {"body @@ to_tsquery('ca:*')", "FullScan"},
                      {"body @@ to_tsquery('cat') AND id > 1", "PkRange [Gt 1] from 048101"},
                  });
  expect_paths(t, {{"body @@ to_tsquery('cat & dog')", "FullScan"}}, false);
  const AccessPath path = [&] {
    const Expr where = where_of("body @@ to_tsquery('cat')");
    return plan_table_access(t, &where, true);
  }();
  const auto& scan = std::get<AccessPath::InvertedScan>(path.node);
  EXPECT_EQ(scan.btree_name, "__idx_docs_words");
  EXPECT_EQ(scan.column, 1);

  // @@ reads a TEXT column as its english tsvector, which a simple index
  // does not hold.
  auto text_table = [](std::uint8_t config) {
    IndexDef index = fts_index("words", "1");
    index.kind = IndexKind::fts(config);
    return table_of("docs", {column("id", ValueKind::Integer), column("body", ValueKind::Text)}, {0}, {index});
  };
  expect_paths(text_table(IndexKind::kFtsEnglish), {{"body @@ to_tsquery('cat & dog')", "Inverted [cat, dog]"}});
  expect_paths(text_table(IndexKind::kFtsSimple), {{"body @@ to_tsquery('cat & dog')", "FullScan"}});
}

TEST(AccessPath, GinIndexAnswersAWholeContainment) {
  IndexDef gin = index_on("terms", {"1"});
  gin.kind = IndexKind::gin(GinOpClass::JsonbOps);
  const TableSchema t = table_of("docs", {column("id", ValueKind::Integer), column("doc", ValueKind::Jsonb)}, {0}, {gin});
  // A pair term per member; none for a constant without scalars, whose rows
  // a lookup could not narrow down.
  expect_paths(t, {
                      {R"(doc @> CAST('{"a":1,"b":"x"}' AS JSONB))", "Inverted [\\x02a\\x001, \\x02b\\x00x] recheck"},
                      {"doc @> CAST('{}' AS JSONB)", "FullScan"},
                      {R"(doc @> CAST('{"a":{}}' AS JSONB))", "FullScan"},
                      {"doc @> 'x'", "FullScan"},
                  });
}

TEST(AccessPath, SplitConjunctsLeftFirst) {
  const Expr where = where_of("a = 1 AND (b = 2 AND (c = 3 OR d = 4)) AND e = 5");
  std::vector<std::string> parts;
  for (const Expr* e : split_conjuncts(where)) parts.push_back(expr_to_sql(*e));
  EXPECT_EQ(parts, (std::vector<std::string>{"a = 1", "b = 2", "c = 3 OR d = 4", "e = 5"}));
}

}  // namespace
}  // namespace roz::sql
