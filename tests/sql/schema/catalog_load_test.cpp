#include <gtest/gtest.h>

#include "schema_builders.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/schema_format.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

using namespace testing;

class CatalogLoad : public ::testing::Test {
 protected:
  void SetUp() override { db_ = roz::test::memory_database(); }

  // Puts raw values into a catalog table under the given keys.
  void put(std::string_view table, std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows) {
    roz::test::write_catalog(*db_, [&](txn::WriteTxn& w) {
      ASSERT_TRUE(ensure_catalog_table(w, table).has_value());
      for (auto& [key, value] : rows) ASSERT_TRUE(w.insert(txn::name_bytes(table), txn::name_bytes(key), value));
    });
  }

  std::expected<SchemaCache, SqlError> load() {
    txn::ReadTxn r = db_->begin_read();
    return load_catalog(*db_, r);
  }

  std::shared_ptr<core::Database> db_;
};

std::vector<std::uint8_t> schema_value(TableSchema table) { return *encode_table_schema(table); }

std::vector<std::uint8_t> trigger_value(std::string name, std::string target) {
  TriggerDef t;
  t.name = std::move(name);
  t.target = std::move(target);
  t.events = {TriggerEvent::Insert{}};
  t.body_sql = "SELECT 1";
  return *encode_trigger(t);
}

TEST_F(CatalogLoad, EmptyDatabase) {
  auto cache = load();
  ASSERT_TRUE(cache.has_value()) << cache.error().message();
  EXPECT_TRUE(cache->tables().empty());
  EXPECT_EQ(cache->system_tables().size(), 9u);
  EXPECT_NE(cache->system_tables().get("pg_matviews"), nullptr);
  EXPECT_EQ(cache->system_tables().get("PG_MATVIEWS"), nullptr);
  EXPECT_FALSE(cache->legacy_recovery_reason().has_value());
  EXPECT_EQ(cache->generation(), 0u);
  EXPECT_EQ(cache->validation().state, CacheValidation::State::ValidatedAt);
  EXPECT_EQ(cache->loaded_for(), db_->manager().id());
}

TEST_F(CatalogLoad, KeysOrderAndHealthMarks) {
  // Two rows decoding to one stored name: the later row in key order stays.
  put(kSchemaCatalogTable,
      {{"a", schema_value(table_of("t", {column("id", ValueKind::Integer)}, {0}))},
       {"b", schema_value(table_of("t", {column("id", ValueKind::Integer), column("x", ValueKind::Text)}, {0}))},
       {"n", schema_value(table_of("n", {collated(column("k", ValueKind::Text), Collation::NoCase)}, {0}))},
       {"g", schema_value(table_of("g", {column("id", ValueKind::Integer),
                                         generated(column("at", ValueKind::Timestamp), "now()")},
                                   {0}))}});
  put(kTriggersCatalogTable, {{"1", trigger_value("b_trg", "Orders")},
                              {"2", trigger_value("a_trg", "orders")},
                              {"3", trigger_value("A_trg", "ORDERS")}});
  auto cache = load();
  ASSERT_TRUE(cache.has_value()) << cache.error().message();
  EXPECT_EQ(cache->get_table("t")->columns().size(), 2u);
  const auto& triggers = cache->triggers().at("orders");
  ASSERT_EQ(triggers.size(), 3u);
  EXPECT_EQ(triggers[0].name, "A_trg");
  EXPECT_EQ(triggers[1].name, "a_trg");
  EXPECT_EQ(triggers[2].name, "b_trg");
  EXPECT_EQ(cache->pending_pk_index_table(), "n");
  EXPECT_EQ(cache->legacy_recovery_reason(), "generated column \"g.at\" calls volatile function NOW()");
}

TEST_F(CatalogLoad, DecodingErrors) {
  // Every row is read; the error kept is the last failure in key order of
  // the first catalog table that has one.
  put(kViewsCatalogTable, {{"v", {9}}});
  put(kSchemaCatalogTable, {{"a", {1}}, {"b", {99}}, {"c", schema_value(table_of("c", {column("id", ValueKind::Integer)}, {0}))}});
  auto cache = load();
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().message(), "invalid value: invalid schema version");
  put(kSchemaCatalogTable, {{"b", schema_value(table_of("b", {column("id", ValueKind::Integer)}, {0}))}});
  cache = load();
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().message(), "invalid value: truncated schema metadata");  // row "a"
  put(kSchemaCatalogTable, {{"a", schema_value(table_of("a", {column("id", ValueKind::Integer)}, {0}))}});
  EXPECT_EQ(load().error().message(), "invalid value: invalid view definition version");

  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  txn::ReadTxn r = db_->begin_read();
  r.set_cancel_token(token);
  EXPECT_TRUE(load_catalog(*db_, r).error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql
