#include "sql/schema/schema_cache.h"

#include <gtest/gtest.h>

#include "schema_builders.h"
#include "sql/schema/catalog_entries.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

using namespace testing;

TableSchema simple(std::string name) { return table_of(std::move(name), {column("id", ValueKind::Integer)}, {0}); }

TableSchema nocase_keyed(std::string name) {
  return table_of(std::move(name), {collated(column("k", ValueKind::Text), Collation::NoCase)}, {0});
}

TriggerDef trigger_on(std::string name, std::string target) {
  TriggerDef t;
  t.name = std::move(name);
  t.target = std::move(target);
  t.events = {TriggerEvent::Insert{}};
  t.body_sql = "SELECT 1";
  return t;
}

TEST(SchemaCache, Lookups) {
  SchemaCache cache;
  cache.put_table(simple("users"));
  cache.put_table(simple("caf\xC3\x89"));
  cache.put_table(simple("mv"));  // a table named like the view below
  cache.put_table(simple("__mv_rows"));
  cache.put_table(simple("__temp_1_scratch"));
  cache.put_table(simple("orders"));
  cache.put_matview({"mv", "SELECT 1", "__mv_rows", 0, true});
  cache.put_matview({"gone", "SELECT 1", "__gone_rows", 0, true});
  cache.set_alias("scratch", "__temp_1_scratch");
  cache.put_view({"v", "SELECT 1", {}});

  EXPECT_EQ(cache.get_table("Users"), cache.get_table("users"));
  ASSERT_NE(cache.get_table("USERS"), nullptr);
  EXPECT_EQ(cache.get_table("CAF\xC3\x89")->name, "caf\xC3\x89");
  EXPECT_EQ(cache.get_table("caf\xC3\xA9"), nullptr);  // non-ASCII letters match only exactly
  EXPECT_EQ(cache.get_table("MV")->name, "__mv_rows");  // the view's backing table wins
  EXPECT_EQ(cache.get_table("gone"), nullptr);
  EXPECT_EQ(cache.get_table("scratch")->name, "__temp_1_scratch");
  EXPECT_NE(cache.get_view("V"), nullptr);

  // Inside a trigger body a transition-table alias hides a real table.
  cache.put_transition_table("__tt_1", simple("__tt_1"));
  push_alias_scope({{"orders", "__tt_1"}});
  push_alias_scope({{"other", "__nothing"}});
  EXPECT_EQ(cache.get_table("orders")->name, "__tt_1");
  EXPECT_EQ(cache.get_table("other"), nullptr);
  EXPECT_TRUE(cache.name_taken("other"));
  ASSERT_TRUE(pop_alias_scope().has_value());
  ASSERT_TRUE(pop_alias_scope().has_value());
  EXPECT_EQ(cache.get_table("orders")->name, "orders");
  EXPECT_EQ(pop_alias_scope().error().message(),
            "invalid value: internal error: pop_alias_scope: no scope is pushed");

  for (const char* taken : {"users", "mv", "gone", "scratch"}) EXPECT_TRUE(cache.name_taken(taken)) << taken;
  EXPECT_TRUE(cache.is_matview_or_alias("Scratch"));
  EXPECT_FALSE(cache.name_taken("v"));
  EXPECT_FALSE(cache.name_taken("other"));
}

TEST(SchemaCache, TriggersAreNamedOnceAcrossTables) {
  SchemaCache cache;
  cache.put_table(simple("a"));
  cache.put_table(simple("b"));
  ASSERT_TRUE(cache.add_trigger(trigger_on("trg", "A")).has_value());
  ASSERT_TRUE(cache.add_trigger(trigger_on("early", "a")).has_value());
  const std::uint64_t generation = cache.generation();
  auto refused = cache.add_trigger(trigger_on("TRG", "b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported: trigger 'TRG' already exists");
  EXPECT_EQ(cache.generation(), generation);
  auto found = cache.find_trigger("Trg");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->table, "a");
  EXPECT_FALSE(cache.triggers().contains("b"));
  ASSERT_EQ(cache.triggers().at("a").size(), 2u);
  EXPECT_EQ(cache.triggers().at("a")[0].name, "early");  // sorted by name

  EXPECT_TRUE(cache.set_trigger_enabled("TRG", false));
  EXPECT_FALSE(cache.find_trigger("trg")->trigger->enabled);
  EXPECT_TRUE(cache.remove_trigger("trg"));
  EXPECT_FALSE(cache.find_trigger("trg").has_value());
  EXPECT_TRUE(cache.add_trigger(trigger_on("trg", "b")).has_value());
}

TEST(SchemaCache, TrackersAndReverseForeignKeys) {
  SchemaCache cache;
  cache.record_append("T", 10);
  cache.record_append("t", 4);
  cache.record_append("t", 7);
  EXPECT_EQ(cache.appended_tables().at("t"), 4);
  cache.mark_table_dirty("T");
  EXPECT_FALSE(cache.appended_tables().contains("t"));
  EXPECT_TRUE(cache.dirty_tables().contains("t"));
  cache.record_append("t", 1);  // a dirty table is no longer an append
  EXPECT_TRUE(cache.appended_tables().empty());
  auto saved = cache.save_name_sets();
  cache.mark_table_dirty("u");
  cache.record_deleted_keys("D", std::vector<std::int64_t>{3, 5});
  cache.record_deleted_keys("d", std::vector<std::int64_t>{9});
  EXPECT_EQ(cache.deleted_keys().at("d"), (std::vector<std::int64_t>{3, 5, 9}));
  cache.restore_name_sets(std::move(saved));
  EXPECT_FALSE(cache.dirty_tables().contains("u"));
  EXPECT_TRUE(cache.deleted_keys().empty());
  // Deleted keys leave with a dirty mark, or past their bound become one.
  cache.record_deleted_keys("d", std::vector<std::int64_t>{1});
  cache.mark_table_dirty("d");
  EXPECT_FALSE(cache.deleted_keys().contains("d"));
  cache.record_deleted_keys("d", std::vector<std::int64_t>{1});
  EXPECT_FALSE(cache.deleted_keys().contains("d"));
  cache.record_deleted_keys("e", std::vector<std::int64_t>(SchemaCache::kMaxDeletedKeys, 4));
  EXPECT_TRUE(cache.deleted_keys().contains("e"));
  cache.record_deleted_keys("e", std::vector<std::int64_t>{5});
  EXPECT_TRUE(cache.dirty_tables().contains("e"));
  EXPECT_FALSE(cache.deleted_keys().contains("e"));

  TableSchema child = table_of("c", {column("id", ValueKind::Integer), column("p", ValueKind::Integer)}, {0});
  ForeignKeyConstraint fk;
  fk.columns = {1};
  fk.foreign_table = "P";
  fk.referred_columns = {"id"};
  child.foreign_keys = {fk, fk};
  cache.put_table(simple("p"));
  cache.put_table(child);
  ASSERT_EQ(cache.fk_children("p").size(), 2u);
  EXPECT_EQ(cache.fk_children("p")[1].table, "c");
  EXPECT_EQ(cache.fk_children("p")[1].foreign_key, 1u);
  cache.remove_table("c");  // the map is rebuilt after a change
  EXPECT_TRUE(cache.fk_children("p").empty());
}

TEST(SchemaCache, SnapshotAndRestore) {
  SchemaCache cache;
  cache.put_table(simple("a"));
  cache.mark_table_dirty("a");
  SchemaSnapshot same = cache.snapshot();
  const std::uint64_t at = cache.generation();
  cache.restore(std::move(same));
  EXPECT_EQ(cache.generation(), at);

  SchemaSnapshot before = cache.snapshot();
  cache.put_table(simple("b"));
  cache.set_alias("x", "b");
  cache.put_table(nocase_keyed("n"));
  EXPECT_EQ(cache.pending_pk_index_table(), "n");
  const std::uint64_t moved = cache.generation();
  cache.restore(std::move(before));
  EXPECT_GT(cache.generation(), moved);
  EXPECT_EQ(cache.get_table("b"), nullptr);
  EXPECT_TRUE(cache.aliases().empty());
  EXPECT_TRUE(cache.dirty_tables().contains("a"));
  EXPECT_FALSE(cache.pending_pk_index_table().has_value());
}

class SchemaCacheRefresh : public ::testing::Test {
 protected:
  void SetUp() override { db_ = roz::test::memory_database(); }

  // Another connection's DDL: the table's schema and tree, committed.
  void commit_table(const TableSchema& table) {
    roz::test::write_catalog(*db_, [&](txn::WriteTxn& w) {
      ASSERT_TRUE(save_table_schema(w, table).has_value());
      ASSERT_TRUE(w.create_table(txn::name_bytes(table.name)));
    });
  }

  std::shared_ptr<core::Database> db_;
};

TEST_F(SchemaCacheRefresh, ReadsTheCatalogOnlyWhenItChanged) {
  commit_table(simple("t"));
  commit_table(simple("__temp_1_scratch"));
  SchemaCache cache;
  {
    txn::ReadTxn r = db_->begin_read();
    roz::test::CountingCatalog source(r);
    ASSERT_TRUE(cache.refresh(source, *db_).has_value());  // never loaded: a load
    EXPECT_EQ(source.scans, 4);
    ASSERT_NE(cache.get_table("t"), nullptr);
    EXPECT_EQ(cache.system_tables().size(), 9u);
    const int identity_reads = source.identity_reads;
    ASSERT_TRUE(cache.refresh(source, *db_).has_value());  // the same snapshot: nothing read
    EXPECT_EQ(source.scans, 4);
    EXPECT_EQ(source.identity_reads, identity_reads);
  }
  // A commit that leaves the catalog alone: the identities are compared, no
  // catalog table is read.
  roz::test::write_catalog(*db_, [](txn::WriteTxn& w) {
    ASSERT_TRUE(w.insert(txn::name_bytes("t"), key_of({Value::integer(1)}), row_of({})));
  });
  const std::uint64_t generation = cache.generation();
  {
    txn::ReadTxn r = db_->begin_read();
    roz::test::CountingCatalog source(r);
    ASSERT_TRUE(cache.refresh(source, *db_).has_value());
    EXPECT_EQ(source.scans, 0);
    EXPECT_EQ(source.identity_reads, 1);
    EXPECT_EQ(cache.validation().commit_generation, r.generation());
  }
  EXPECT_EQ(cache.generation(), generation);
  cache.set_alias("scratch", "__temp_1_scratch");
  cache.set_alias("lost", "__temp_1_lost");
  cache.mark_table_dirty("t");

  // Another connection's DDL is seen at the next refresh; this connection's
  // TEMP aliases survive when their tables still exist, and its trackers stay.
  commit_table(simple("u"));
  {
    txn::ReadTxn r = db_->begin_read();
    roz::test::CountingCatalog source(r);
    ASSERT_TRUE(cache.refresh(source, *db_).has_value());
    EXPECT_EQ(source.scans, 4);
  }
  EXPECT_NE(cache.get_table("u"), nullptr);
  EXPECT_GT(cache.generation(), generation);
  EXPECT_EQ(cache.get_table("scratch")->name, "__temp_1_scratch");
  EXPECT_FALSE(cache.aliases().contains("lost"));
  EXPECT_TRUE(cache.dirty_tables().contains("t"));

  // A transaction of another database is refused and changes nothing.
  auto other = roz::test::memory_database();
  txn::ReadTxn foreign = other->begin_read();
  const std::uint64_t before = cache.generation();
  EXPECT_EQ(cache.refresh(foreign, *db_).error().message(),
            "invalid value: transaction belongs to a different database manager");
  EXPECT_EQ(cache.generation(), before);
  EXPECT_NE(cache.get_table("u"), nullptr);
}

// A cache that a fault left holding what no catalog holds stops trusting
// it: the next refresh, though nothing was committed since, loads the
// catalog afresh, keeping the TEMP aliases whose tables remain and none of
// the abandoned transaction's trackers.
TEST_F(SchemaCacheRefresh, ACacheForgottenAfterAFaultReloadsAtTheNextRefresh) {
  commit_table(simple("t"));
  commit_table(simple("__temp_1_scratch"));
  SchemaCache cache;
  {
    txn::ReadTxn r = db_->begin_read();
    ASSERT_TRUE(cache.refresh(r, *db_).has_value());
  }
  cache.set_alias("scratch", "__temp_1_scratch");
  cache.put_table(simple("never_committed"));
  cache.mark_table_dirty("t");
  const std::uint64_t generation = cache.generation();
  cache.forget_after_fault();
  EXPECT_GT(cache.generation(), generation);
  EXPECT_TRUE(cache.dirty_tables().empty());
  txn::ReadTxn r = db_->begin_read();
  roz::test::CountingCatalog source(r);
  ASSERT_TRUE(cache.refresh(source, *db_).has_value());
  EXPECT_EQ(source.scans, 4);
  EXPECT_EQ(cache.get_table("never_committed"), nullptr);
  ASSERT_NE(cache.get_table("scratch"), nullptr);
  EXPECT_EQ(cache.get_table("scratch")->name, "__temp_1_scratch");
  EXPECT_EQ(cache.system_tables().size(), 9u);
}

TEST_F(SchemaCacheRefresh, WriteRefreshBuildsMissingConstraintIndexes) {
  commit_table(nocase_keyed("n"));
  SchemaCache cache;
  {
    txn::ReadTxn r = db_->begin_read();
    ASSERT_TRUE(cache.refresh(r, *db_).has_value());
  }
  EXPECT_EQ(cache.pending_pk_index_table(), "n");
  {
    auto w = db_->begin_write();
    ASSERT_TRUE(w.has_value());
    auto refreshed = cache.refresh_write(*w, *db_);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
    EXPECT_TRUE(refreshed->has_value());
    auto committed = std::move(*w).commit();
    ASSERT_TRUE(committed.has_value());
    cache.mark_committed(db_->manager().id(), *committed);
  }
  EXPECT_EQ(cache.get_table("n")->indexes.at(0).name, "__pk_n");
  auto w = db_->begin_write();
  ASSERT_TRUE(w.has_value());
  auto again = cache.refresh_write(*w, *db_);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace roz::sql
