#include "sql/schema/fk_binding.h"

#include <gtest/gtest.h>

#include "schema_builders.h"

namespace roz::sql {
namespace {

using namespace testing;

ForeignKeyConstraint fk_to(std::string parent, std::vector<std::string> referred, std::vector<std::uint16_t> columns) {
  ForeignKeyConstraint fk;
  fk.foreign_table = std::move(parent);
  fk.referred_columns = std::move(referred);
  fk.columns = std::move(columns);
  return fk;
}

TEST(FkBinding, ParentsAndTheirBackingIndexes) {
  const TableSchema by_integer = table_of("p", {column("id", ValueKind::Integer), column("code", ValueKind::Text)}, {0},
                                          {index_on("u_code", {"1"}, true)});
  const TableSchema nocase_key = table_of("n", {collated(column("id", ValueKind::Text), Collation::NoCase)}, {0});
  const TableSchema nocase_backed = table_of("n", {collated(column("id", ValueKind::Text), Collation::NoCase)}, {0},
                                             {collated_key(index_on("__pk_n", {"0"}, true), 0, Collation::NoCase)});
  const TableSchema codes = table_of(
      "c",
      {column("id", ValueKind::Integer), collated(column("a", ValueKind::Text), Collation::NoCase),
       column("b", ValueKind::Text), column("x", ValueKind::Integer)},
      {0},
      {partial(index_on("partial_ab", {"1", "2"}, true), "x > 0"), index_on("abx", {"1", "2", "3"}, true),
       index_on("a_binary", {"1"}, true), collated_key(index_on("b_nocase", {"2"}, true), 0, Collation::NoCase)});

  struct Case {
    const char* what;
    const TableSchema& parent;
    ForeignKeyConstraint fk;
    const char* expected;  // the backing index, "primary key", or "!" and the error
  };
  const Case cases[] = {
      {"a name in another case", by_integer, fk_to("p", {"ID"}, {0}), "primary key"},
      {"a unique column", by_integer, fk_to("p", {"code"}, {0}), "u_code"},
      {"two columns for one", by_integer, fk_to("p", {"id"}, {0, 1}),
       "!FOREIGN KEY constraint violated: foreign key column count mismatch"},
      {"an unknown column", by_integer, fk_to("p", {"nope"}, {0}), "!column 'nope' not found"},
      {"a NOCASE key without its index", nocase_key, fk_to("n", {"id"}, {0}),
       "!FOREIGN KEY constraint violated: no equality index backs the primary key in 'n'"},
      {"a NOCASE key with its index", nocase_backed, fk_to("n", {"id"}, {0}), "__pk_n"},
      {"partial and wider indexes do not count", codes, fk_to("c", {"a", "b"}, {1, 2}),
       "!FOREIGN KEY constraint violated: no compatible unique index backs the referenced columns in 'c'"},
      {"a NOCASE column needs a NOCASE key part", codes, fk_to("c", {"a"}, {1}),
       "!FOREIGN KEY constraint violated: no compatible unique index backs the referenced columns in 'c'"},
      {"a BINARY column accepts a NOCASE key part", codes, fk_to("c", {"b"}, {2}), "b_nocase"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_fk_referenced_columns(c.parent, c.fk);
    std::string got;
    if (!resolved) {
      got = "!" + resolved.error().message();
    } else if (auto index = find_fk_parent_index(c.parent, *resolved); !index) {
      got = "!" + index.error().message();
    } else {
      got = *index == nullptr ? "primary key" : (*index)->name;
    }
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(resolve_fk_parent(c.parent, c.fk).has_value(), !got.starts_with("!")) << c.what;
  }
  auto rules = resolve_fk_referenced_columns(codes, fk_to("c", {"a", "b", "id"}, {1, 2, 0}));
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->rules, (std::vector<std::uint8_t>{1, 0, 0}));
}

TEST(FkBinding, ChildIndexes) {
  const TableSchema parent = table_of("p", {collated(column("k", ValueKind::Text), Collation::NoCase)}, {0});
  const ForeignKeyConstraint fk = fk_to("p", {"k"}, {1});
  const ResolvedFkColumns resolved = *resolve_fk_referenced_columns(parent, fk);
  EXPECT_TRUE(is_fk_child_index(collated_key(index_on("i", {"1"}), 0, Collation::NoCase), fk, resolved));
  EXPECT_FALSE(is_fk_child_index(index_on("i", {"1"}), fk, resolved));  // BINARY part under a NOCASE rule
  EXPECT_FALSE(is_fk_child_index(collated_key(index_on("i", {"1", "2"}), 0, Collation::NoCase), fk, resolved));
  EXPECT_FALSE(is_fk_child_index(partial(collated_key(index_on("i", {"1"}), 0, Collation::NoCase), "k > 0"), fk,
                                 resolved));
}

}  // namespace
}  // namespace roz::sql
