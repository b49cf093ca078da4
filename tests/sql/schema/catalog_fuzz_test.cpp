// Crafted and damaged catalog values: the decoders, and whatever a decoded
// schema is handed to next, answer with a value or an error, never with a
// crash or an out-of-bounds read (run under the sanitizers to see the
// latter). Longer runs: --gtest_repeat=N draws a new seed per repetition.
#include <gtest/gtest.h>

#include <random>

#include "schema_builders.h"
#include "sql/encoding/key_encoding.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/index_key_plan.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/stored_row.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;

std::vector<std::vector<std::uint8_t>> schema_seeds() {
  std::vector<ColumnDef> columns = {
      column("id", ValueKind::Integer, false),
      with_default(collated(column("name", ValueKind::Text), Collation::NoCase), "'n'"),
      generated(column("twice", ValueKind::Integer), "qty * 2"),
      with_check(column("qty", ValueKind::Integer), "qty >= 0", "q"),
      column("doc", ValueKind::Jsonb),
      column("v", DataType::vector(2)),
  };
  IndexDef gin = index_on("docs", {"4"});
  gin.kind = IndexKind::gin(GinOpClass::JsonbOps);
  IndexDef ann = index_on("near", {"5"});
  ann.kind = IndexKind::ann(AnnMetric::L2);
  ann.ann_filter_cols = {3};
  TableSchema t = table_of("t", std::move(columns), {0},
                           {partial(index_on("a", {"1", "expr:qty + 1"}, true), "qty > 1"), gin, ann}, {2});
  ForeignKeyConstraint fk;
  fk.columns = {1};
  fk.foreign_table = "p";
  fk.referred_columns = {"id"};
  t.foreign_keys.push_back(fk);
  t.check_constraints.push_back({std::string("c"), expr_of("id > 0"), "id > 0"});
  std::vector<std::vector<std::uint8_t>> out{*encode_table_schema(t)};
  // The same value under every older version byte: each reads a prefix of
  // the sections in its own way.
  for (std::uint8_t version = 1; version < 14; ++version) {
    out.push_back(out.front());
    out.back()[0] = version;
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> entry_seeds() {
  TriggerDef trigger;
  trigger.name = "g";
  trigger.events = {TriggerEvent::Insert{}, TriggerEvent::Update{{"a"}}};
  trigger.target = "t";
  trigger.referencing = TransitionTables{std::string("n"), std::string("o")};
  trigger.when_sql = "x";
  trigger.body_sql = "SELECT 1";
  return {*encode_trigger(trigger), *encode_view_entry(ViewDef{"v", "SELECT 1", {"a", "b"}}),
          *encode_matview_entry(MatviewDef{"m", "SELECT 1", "b", 3, true})};
}

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = bytes.empty() ? 0 : rng() % bytes.size();
    switch (rng() % 6) {
      case 0:
        if (!bytes.empty()) bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!bytes.empty()) bytes[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2: bytes.resize(at); break;
      case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      case 4:
        // A length or count made large.
        if (at + 1 < bytes.size()) bytes[at + 1] = 0xFF;
        break;
      default:
        if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
  return bytes;
}

// What a loaded schema meets next: the writer, row decoding and index plans.
void exercise(const TableSchema& table, std::mt19937_64& rng) {
  (void)encode_table_schema(table);
  std::vector<std::uint8_t> key;
  encode_key_value(Value::integer(1), key);
  std::vector<std::uint8_t> row(rng() % 24);
  for (auto& b : row) b = static_cast<std::uint8_t>(rng());
  (void)decode_table_row(table, key, row, nullptr);
  std::vector<std::size_t> all(table.columns().size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (auto plan = RowDecodePlan::create(table, all)) {
    Row out;
    (void)plan->decode_row(key, row, out, nullptr);
  }
  for (const IndexDef& index : table.indexes) {
    auto plan = IndexKeyPlan::compile(table, index, nullptr);
    if (!plan) continue;
    FtsIndexInput sink{index.kind};
    Row scratch;
    std::vector<Value> pk;
    (void)plan->collect_row_entries(key, row, scratch, pk, sink);
  }
}

TEST(CatalogFuzz, DamagedValuesAreErrors) {
  std::mt19937_64 rng(roz::test::storage_seed("CatalogFuzz.DamagedValuesAreErrors"));
  const auto schemas = schema_seeds();
  const auto entries = entry_seeds();
  std::size_t decoded = 0;
  for (int round = 0; round < roz::test::rounds(4000); ++round) {
    const auto value = mutate(schemas[rng() % schemas.size()], rng);
    if (auto t = decode_table_schema(value)) {
      ++decoded;
      exercise(*t, rng);
    }
    const auto entry = mutate(entries[rng() % entries.size()], rng);
    (void)decode_trigger(entry);
    (void)decode_view_entry(entry);
    (void)decode_matview_entry(entry);
  }
  ASSERT_TRUE(decode_table_schema(schemas.front()).has_value());
  EXPECT_GT(decoded, 0u);  // the loop saw both outcomes
}

}  // namespace
}  // namespace roz::sql
