#include "sql/system_tables/system_table.h"

#include <gtest/gtest.h>

#include <set>

#include "sql/datetime/time_zone.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/stored_expr.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

// One line per row, values joined by "|": text as is, NULL, numbers,
// true/false, intervals and timestamps in microseconds.
std::vector<std::string> lines(const QueryResult& result) {
  std::vector<std::string> out;
  for (const Row& row : result.rows) {
    std::string line;
    for (const Value& v : row) {
      if (!line.empty()) line += "|";
      switch (v.kind()) {
        case ValueKind::Null: line += "NULL"; break;
        case ValueKind::Text: line += v.as_text(); break;
        case ValueKind::Integer: line += std::to_string(v.as_integer()); break;
        case ValueKind::Boolean: line += v.as_boolean() ? "true" : "false"; break;
        case ValueKind::Timestamp: line += "@" + std::to_string(v.as_timestamp()); break;
        case ValueKind::Interval: line += std::to_string(v.as_interval().micros) + "us"; break;
        default: line += "?"; break;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

ExprPtr expr_of(std::string_view sql) { return std::make_shared<const Expr>(*parse_stored_expr(sql)); }

ColumnDef column(std::string name, DataType type, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  c.nullable = nullable;
  return c;
}

TableSchema table(std::string name, std::vector<ColumnDef> columns, std::vector<std::uint16_t> key,
                  std::vector<IndexDef> indexes = {}) {
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].position = static_cast<std::uint16_t>(i);
  return *TableSchema::create(std::move(name), std::move(columns), std::move(key), std::move(indexes), {}, {}, {});
}

TriggerDef trigger(std::string name, std::string target, TriggerTiming timing, std::vector<TriggerEvent> events,
                   std::int64_t created) {
  TriggerDef t;
  t.name = std::move(name);
  t.target = std::move(target);
  t.timing = timing;
  t.events = std::move(events);
  t.body_sql = "INSERT INTO log VALUES (1)";
  t.created_at = created;
  return t;
}

// orders (two-column key, checks, a foreign key, indexes), customers, a view,
// two materialised views (one without its backing table) and four triggers.
void write_sample_catalog(txn::WriteTxn& w) {
  ColumnDef qty = column("qty", ValueKind::Integer);
  qty.check_expr = expr_of("qty > 0");
  qty.check_sql = "qty > 0";
  ColumnDef note = column("note", ValueKind::Text);
  note.default_expr = expr_of("'none'");
  note.default_sql = "'none'";
  note.check_expr = expr_of("length(note) < 10");
  note.check_sql = "length(note) < 10";
  note.check_name = "note_len";
  IndexDef by_note = IndexDef::for_columns("orders_note_key", std::vector<std::uint16_t>{3}, {}, true);
  IndexDef by_qty = IndexDef::for_columns("orders_qty", std::vector<std::uint16_t>{2}, {}, false);
  TableSchema orders = table("orders", {column("id", ValueKind::Integer, false), column("region", ValueKind::Text, false),
                                        qty, note, column("v", DataType::vector(3))},
                             {0, 1}, {by_note, by_qty});
  orders.check_constraints.push_back({std::nullopt, expr_of("qty < 100"), "qty < 100"});
  orders.check_constraints.push_back({std::string("big"), expr_of("qty < 1000"), "qty < 1000"});
  ForeignKeyConstraint fk;
  fk.columns = {2, 3};
  fk.foreign_table = "customers";
  fk.referred_columns = {"id"};
  orders.foreign_keys.push_back(fk);
  ASSERT_TRUE(save_table_schema(w, orders).has_value());
  ASSERT_TRUE(save_table_schema(w, table("customers", {column("id", ValueKind::Integer), column("name", ValueKind::Text)},
                                         {0}))
                  .has_value());
  ASSERT_TRUE(save_table_schema(w, table("__mv_rows", {column("k", ValueKind::Integer)}, {0},
                                         {IndexDef::for_columns("mv_k", std::vector<std::uint16_t>{0}, {}, true)}))
                  .has_value());
  ASSERT_TRUE(ensure_catalog_table(w, kViewsCatalogTable).has_value());
  ASSERT_TRUE(w.insert(txn::name_bytes(kViewsCatalogTable), txn::name_bytes("v"),
                       *encode_view_entry({"v", "SELECT id FROM orders", {"x"}})));
  ASSERT_TRUE(store_matview(w, {"mv", "SELECT 1 AS k", "__mv_rows", 5, true}).has_value());
  ASSERT_TRUE(store_matview(w, {"lost", "SELECT 2", "__lost_rows", 6, false}).has_value());
  const TriggerEvent insert = TriggerEvent::Insert{};
  ASSERT_TRUE(store_trigger(w, trigger("b_trg", "orders", TriggerTiming::After, {insert}, 20)).has_value());
  ASSERT_TRUE(store_trigger(w, trigger("a_trg", "orders", TriggerTiming::After, {insert}, 10)).has_value());
  TriggerDef both = trigger("c_trg", "orders", TriggerTiming::Before, {insert, TriggerEvent::Update{{"qty"}}}, 30);
  both.granularity = TriggerGranularity::ForEachStatement;
  both.when_sql = "true";
  both.referencing = TransitionTables{std::string("fresh"), std::nullopt};
  ASSERT_TRUE(store_trigger(w, both).has_value());
  TriggerDef off = trigger("d_trg", "customers", TriggerTiming::InsteadOf, {TriggerEvent::Delete{}}, 40);
  off.enabled = false;
  ASSERT_TRUE(store_trigger(w, off).has_value());
}

std::vector<std::string> rows_of(const SchemaCache& cache, std::string_view name,
                                 const json::CancelFlag* cancel = nullptr) {
  const SystemTableEntry* entry = find_system_table(cache.system_tables(), name);
  EXPECT_NE(entry, nullptr) << name;
  if (entry == nullptr) return {};
  auto result = entry->table->rows(cache, cancel);
  if (!result) return {"ERR " + result.error().message()};
  EXPECT_EQ(result->columns, std::vector<std::string>(entry->columns.begin(), entry->columns.end())) << name;
  return lines(*result);
}

constexpr const char* kCatalogTables[] = {
    "information_schema.tables",        "information_schema.columns", "information_schema.key_column_usage",
    "information_schema.table_constraints", "information_schema.triggers", "kestrix_triggers_status", "pg_matviews"};

class SystemTables : public ::testing::Test {
 protected:
  SchemaCache load(core::Database& db) {
    txn::ReadTxn r = db.begin_read();
    auto cache = load_catalog(db, r);
    EXPECT_TRUE(cache.has_value()) << cache.error().message();
    return std::move(*cache);
  }
};

TEST_F(SystemTables, ListingsOfASmallSchema) {
  auto db = roz::test::memory_database();
  roz::test::write_catalog(*db, write_sample_catalog);
  SchemaCache cache = load(*db);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(rows_of(cache, "information_schema.tables"),
            (Lines{"kestrix|public|__mv_rows|BASE TABLE", "kestrix|public|customers|BASE TABLE",
                   "kestrix|public|lost|MATERIALIZED VIEW", "kestrix|public|mv|MATERIALIZED VIEW",
                   "kestrix|public|orders|BASE TABLE", "kestrix|public|v|VIEW"}));
  EXPECT_EQ(rows_of(cache, "Information_Schema.Columns"),
            (Lines{"kestrix|public|__mv_rows|k|1|NULL|YES|INTEGER", "kestrix|public|customers|id|1|NULL|YES|INTEGER",
                   "kestrix|public|customers|name|2|NULL|YES|TEXT", "kestrix|public|orders|id|1|NULL|NO|INTEGER",
                   "kestrix|public|orders|region|2|NULL|NO|TEXT", "kestrix|public|orders|qty|3|NULL|YES|INTEGER",
                   "kestrix|public|orders|note|4|'none'|YES|TEXT", "kestrix|public|orders|v|5|NULL|YES|VECTOR"}));
  EXPECT_EQ(rows_of(cache, "information_schema.table_constraints"),
            (Lines{"kestrix|public|__mv_rows_pkey|kestrix|public|__mv_rows|PRIMARY KEY",
                   "kestrix|public|mv_k|kestrix|public|__mv_rows|UNIQUE",
                   "kestrix|public|customers_pkey|kestrix|public|customers|PRIMARY KEY",
                   "kestrix|public|orders_pkey|kestrix|public|orders|PRIMARY KEY",
                   "kestrix|public|orders_fkey|kestrix|public|orders|FOREIGN KEY",
                   "kestrix|public|orders_check|kestrix|public|orders|CHECK",
                   "kestrix|public|big|kestrix|public|orders|CHECK",
                   "kestrix|public|orders_qty_check|kestrix|public|orders|CHECK",
                   "kestrix|public|note_len|kestrix|public|orders|CHECK",
                   "kestrix|public|orders_note_key|kestrix|public|orders|UNIQUE"}));
  EXPECT_EQ(rows_of(cache, "information_schema.key_column_usage"),
            (Lines{"kestrix|public|__mv_rows_pkey|kestrix|public|__mv_rows|k|1|NULL|NULL",
                   "kestrix|public|customers_pkey|kestrix|public|customers|id|1|NULL|NULL",
                   "kestrix|public|orders_pkey|kestrix|public|orders|id|1|NULL|NULL",
                   "kestrix|public|orders_pkey|kestrix|public|orders|region|2|NULL|NULL",
                   "kestrix|public|orders_fkey|kestrix|public|orders|qty|1|customers|id",
                   "kestrix|public|orders_fkey|kestrix|public|orders|note|2|customers|"}));
  EXPECT_EQ(
      rows_of(cache, "information_schema.triggers"),
      (Lines{"kestrix|public|d_trg|DELETE|kestrix|public|customers|1|NULL|INSERT INTO log VALUES (1)|ROW|INSTEAD "
             "OF|NULL|NULL|NULL|NULL|@40",
             "kestrix|public|a_trg|INSERT|kestrix|public|orders|1|NULL|INSERT INTO log VALUES (1)|ROW|AFTER|NULL|NULL|"
             "NULL|NULL|@10",
             "kestrix|public|b_trg|INSERT|kestrix|public|orders|2|NULL|INSERT INTO log VALUES (1)|ROW|AFTER|NULL|NULL|"
             "NULL|NULL|@20",
             "kestrix|public|c_trg|INSERT|kestrix|public|orders|1|true|INSERT INTO log VALUES "
             "(1)|STATEMENT|BEFORE|NULL|fresh|NULL|NULL|@30",
             "kestrix|public|c_trg|UPDATE|kestrix|public|orders|1|true|INSERT INTO log VALUES "
             "(1)|STATEMENT|BEFORE|NULL|fresh|NULL|NULL|@30"}));
  EXPECT_EQ(rows_of(cache, "kestrix_triggers_status"),
            (Lines{"d_trg|customers|false", "a_trg|orders|true", "b_trg|orders|true", "c_trg|orders|true"}));
  EXPECT_EQ(rows_of(cache, "pg_matviews"),
            (Lines{"public|lost|kestrix|NULL|false|false|SELECT 2", "public|mv|kestrix|NULL|true|true|SELECT 1 AS k"}));

  // A set flag is the only failure, for every table.
  json::CancelFlag tripped{true};
  for (const char* name : kCatalogTables) {
    EXPECT_EQ(rows_of(cache, name, &tripped), (Lines{"ERR the operation was cancelled"})) << name;
  }
}

TEST_F(SystemTables, EmptyCatalogAndRegistry) {
  auto db = roz::test::memory_database();
  SchemaCache cache = load(*db);
  EXPECT_EQ(cache.system_tables().size(), 9u);
  for (const char* name : kCatalogTables) EXPECT_TRUE(rows_of(cache, name).empty()) << name;
  EXPECT_EQ(find_system_table(cache.system_tables(), "Timezone_Names"),
            cache.system_tables().get("pg_timezone_names"));
  EXPECT_EQ(find_system_table(cache.system_tables(), "timezone_abbrevs"),
            cache.system_tables().get("pg_timezone_abbrevs"));
  EXPECT_EQ(find_system_table(cache.system_tables(), "pg_tables"), nullptr);
}

TEST_F(SystemTables, TimeZones) {
  auto db = roz::test::memory_database();
  SchemaCache cache = load(*db);
  const auto names = rows_of(cache, "pg_timezone_names");
  if (std::find(database_zone_names().begin(), database_zone_names().end(), "UTC") != database_zone_names().end()) {
    EXPECT_NE(std::find(names.begin(), names.end(), "UTC|0us|false"), names.end());
  }
  EXPECT_EQ(names.size() > 100, !database_zone_names().empty());
  // Abbreviations are listed once each.
  const auto abbrevs = rows_of(cache, "timezone_abbrevs");
  std::set<std::string> seen;
  for (const std::string& line : abbrevs) EXPECT_TRUE(seen.insert(line.substr(0, line.find('|'))).second) << line;
  json::CancelFlag tripped{true};
  EXPECT_EQ(rows_of(cache, "pg_timezone_abbrevs", &tripped).front(), "ERR the operation was cancelled");
}

TEST_F(SystemTables, ReopenGivesTheSameCatalog) {
  roz::test::TempDir dir;
  const std::string path = dir.file("catalog.db");
  std::map<std::string, std::vector<std::string>> before;
  std::map<std::string, std::vector<std::uint8_t>> tables_before;
  {
    auto db = roz::test::cheap_builder(path).create();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    roz::test::write_catalog(**db, write_sample_catalog);
    SchemaCache cache = load(**db);
    for (const char* name : kCatalogTables) before[name] = rows_of(cache, name);
    for (const auto& [name, t] : cache.tables()) tables_before[name] = *encode_table_schema(t);
  }
  auto db = roz::test::cheap_builder(path).open();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  SchemaCache cache = load(**db);
  for (const char* name : kCatalogTables) EXPECT_EQ(rows_of(cache, name), before[name]) << name;
  std::map<std::string, std::vector<std::uint8_t>> tables_after;
  for (const auto& [name, t] : cache.tables()) tables_after[name] = *encode_table_schema(t);
  EXPECT_EQ(tables_after, tables_before);
  EXPECT_EQ(cache.views().size(), 1u);
  EXPECT_EQ(cache.matviews().size(), 2u);
}

}  // namespace
}  // namespace roz::sql
