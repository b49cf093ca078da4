#include "sql/schema/constraint_indexes.h"

#include <gtest/gtest.h>

#include "schema_builders.h"
#include "sql/schema/index_fill.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

using namespace testing;

class ConstraintIndexes : public ::testing::Test {
 protected:
  void SetUp() override { db_ = roz::test::memory_database(); }

  // Stores the table's schema and creates its tree with the rows (key
  // values, then stored values).
  void store(const TableSchema& table, std::vector<std::pair<Value, std::vector<Value>>> rows = {}) {
    roz::test::write_catalog(*db_, [&](txn::WriteTxn& w) {
      ASSERT_TRUE(save_table_schema(w, table).has_value());
      ASSERT_TRUE(w.create_table(txn::name_bytes(table.name)));
      for (auto& [key, values] : rows) {
        ASSERT_TRUE(w.insert(txn::name_bytes(table.name), key_of({key}), row_of(values)));
      }
    });
  }

  SchemaCache load() {
    txn::ReadTxn r = db_->begin_read();
    auto cache = load_catalog(*db_, r);
    EXPECT_TRUE(cache.has_value()) << cache.error().message();
    return std::move(*cache);
  }

  // Runs the builder in a write transaction and commits what it did.
  std::expected<std::optional<SchemaSnapshot>, SqlError> build(SchemaCache& cache) {
    auto w = db_->begin_write();
    EXPECT_TRUE(w.has_value());
    auto built = build_constraint_indexes(*w, cache);
    EXPECT_TRUE(std::move(*w).commit().has_value());
    return built;
  }

  std::vector<std::string> index_names(const SchemaCache& cache, std::string_view table) {
    std::vector<std::string> out;
    for (const IndexDef& index : cache.get_table(table)->indexes) out.push_back(index.name);
    return out;
  }

  bool tree_exists(std::string_view name) {
    txn::ReadTxn r = db_->begin_read();
    return r.table(txn::name_bytes(name)).has_value();
  }

  std::shared_ptr<core::Database> db_;
};

TableSchema nocase_keyed(std::vector<IndexDef> indexes = {}) {
  return table_of("t", {collated(column("k", ValueKind::Text), Collation::NoCase), column("v", ValueKind::Integer)},
                  {0}, std::move(indexes));
}

TEST_F(ConstraintIndexes, NothingPending) {
  store(table_of("p", {column("id", ValueKind::Integer)}, {0}));
  SchemaCache cache = load();
  const std::uint64_t generation = cache.generation();
  auto built = build(cache);
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->has_value());
  EXPECT_EQ(cache.generation(), generation);
}

TEST_F(ConstraintIndexes, PrimaryKeyEqualityIndex) {
  store(nocase_keyed(), {{Value::text("A"), {Value::integer(1)}}, {Value::text("b"), {Value::integer(2)}}});
  SchemaCache cache = load();
  EXPECT_EQ(cache.pending_pk_index_table(), "t");
  auto built = build(cache);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(built->has_value());  // the snapshot from before the work
  EXPECT_TRUE((*built)->tables.at("t").indexes.empty());
  EXPECT_EQ(index_names(cache, "t"), (std::vector<std::string>{"__pk_t"}));
  const IndexDef& index = cache.get_table("t")->indexes[0];
  EXPECT_TRUE(index.unique);
  EXPECT_EQ(std::get<IndexKeyColumn>(index.keys[0]).collation, Collation::NoCase);
  EXPECT_FALSE(cache.pending_pk_index_table().has_value());
  EXPECT_EQ(cache.validation().state, CacheValidation::State::IdentityRecorded);
  EXPECT_TRUE(tree_exists("__idx_t___pk_t"));
  // The stored schema holds the index: a new load needs nothing more.
  SchemaCache again = load();
  EXPECT_EQ(index_names(again, "t"), (std::vector<std::string>{"__pk_t"}));
  EXPECT_FALSE(again.pending_pk_index_table().has_value());
}

TEST_F(ConstraintIndexes, NameClashAndEqualRows) {
  // An index named __pk_t that is not the equality index takes the name.
  store(nocase_keyed({index_on("__pk_t", {"1"})}), {{Value::text("x"), {Value::integer(1)}}});
  SchemaCache cache = load();
  ASSERT_TRUE(build(cache).has_value());
  EXPECT_EQ(index_names(cache, "t"), (std::vector<std::string>{"__pk_t", "__pk_t_1"}));

  // Rows 'A' and 'a' are one key under NOCASE: the build fails and changes
  // neither the catalog nor the cache.
  db_ = roz::test::memory_database();
  store(nocase_keyed(), {{Value::text("A"), {Value::integer(1)}}, {Value::text("a"), {Value::integer(2)}}});
  SchemaCache equal = load();
  const std::uint64_t generation = equal.generation();
  auto built = build(equal);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(),
            "unique constraint violated on index 'primary key of 't' under its declared collation'");
  EXPECT_TRUE(equal.get_table("t")->indexes.empty());
  EXPECT_EQ(equal.pending_pk_index_table(), "t");
  EXPECT_EQ(equal.generation(), generation);
  EXPECT_FALSE(tree_exists("__idx_t___pk_t"));
  EXPECT_TRUE(load().get_table("t")->indexes.empty());
}

TEST_F(ConstraintIndexes, ForeignKeyIndexes) {
  store(table_of("p", {column("id", ValueKind::Integer), collated(column("code", ValueKind::Text), Collation::NoCase)},
                 {0}, {collated_key(index_on("u_code", {"1"}, true), 0, Collation::NoCase)}));
  TableSchema child = table_of("c",
                               {column("id", ValueKind::Integer), column("p_id", ValueKind::Integer),
                                column("p_code", ValueKind::Text), column("q", ValueKind::Integer)},
                               {0}, {index_on("by_q", {"3"})});
  ForeignKeyConstraint unnamed;
  unnamed.columns = {1};
  unnamed.foreign_table = "p";
  unnamed.referred_columns = {"id"};
  ForeignKeyConstraint named = unnamed;
  named.name = "owner";
  named.columns = {2};
  named.referred_columns = {"code"};
  ForeignKeyConstraint covered = unnamed;  // served by by_q
  covered.columns = {3};
  child.foreign_keys = {unnamed, named, covered};
  // s references itself.
  TableSchema self = table_of("s", {column("id", ValueKind::Integer), column("up", ValueKind::Integer)}, {0});
  ForeignKeyConstraint up;
  up.columns = {1};
  up.foreign_table = "s";
  up.referred_columns = {"id"};
  self.foreign_keys = {up};
  store(child, {{Value::integer(1), {Value::integer(1), Value::text("x"), Value::integer(1)}}});
  store(self);

  SchemaCache cache = load();
  EXPECT_EQ(cache.pending_fk_index_table(), "c");
  auto built = build(cache);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(index_names(cache, "c"), (std::vector<std::string>{"by_q", "__fk_c_0", "__fk_c_owner"}));
  // The child index of a NOCASE reference carries the parent column's rule.
  EXPECT_EQ(std::get<IndexKeyColumn>(cache.get_table("c")->indexes[2].keys[0]).collation, Collation::NoCase);
  EXPECT_EQ(index_names(cache, "s"), (std::vector<std::string>{"__fk_s_0"}));
  EXPECT_FALSE(cache.pending_fk_index_table().has_value());
  EXPECT_TRUE(tree_exists("__idx_c___fk_c_owner"));
}

TEST_F(ConstraintIndexes, MissingParent) {
  TableSchema child = table_of("c", {column("id", ValueKind::Integer), column("m", ValueKind::Integer)}, {0},
                               {index_on("by_m", {"1"})});
  ForeignKeyConstraint fk;
  fk.columns = {1};
  fk.foreign_table = "Missing";
  fk.referred_columns = {"id"};
  child.foreign_keys = {fk};
  store(child);
  SchemaCache cache = load();
  // A dangling key (its parent a TEMP table an older build let it name) has
  // nothing to build and holds no write back.
  EXPECT_EQ(cache.pending_fk_index_table(), std::nullopt);
  auto built = build(cache);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_FALSE(built->has_value());
}

}  // namespace
}  // namespace roz::sql
