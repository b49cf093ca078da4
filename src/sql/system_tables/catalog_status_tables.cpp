#include "sql/system_tables/catalog_status_tables.h"

#include <array>

#include "sql/convert/convert_support.h"
#include "sql/schema/schema_cache.h"
#include "sql/system_tables/information_schema.h"
#include "sql/system_tables/sort_with_cancel.h"

namespace roz::sql {

namespace {

constexpr std::array<std::string_view, 3> kTriggerStatusColumns = {"trigger_name", "table_name", "enabled"};

class TriggerStatusTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "kestrix_triggers_status"; }

 protected:
  std::span<const std::string_view> columns() const override { return kTriggerStatusColumns; }
  std::expected<void, SqlError> collect(const SchemaCache& schema, const json::CancelFlag* cancel, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    ROZ_CV_TRY(triggers, triggers_in_order(schema, cancel));
    for (const TriggerDef* t : triggers) {
      ROZ_CV_CHECK(poll.item());
      rows.push_back({Value::text(t->name), Value::text(t->target), Value::boolean(t->enabled)});
    }
    return {};
  }
};

constexpr std::array<std::string_view, 7> kMatviewColumns = {"schemaname", "matviewname", "matviewowner",
                                                             "tablespace", "hasindexes",  "ispopulated",
                                                             "definition"};

class MatviewsTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "pg_matviews"; }

 protected:
  std::span<const std::string_view> columns() const override { return kMatviewColumns; }
  std::expected<void, SqlError> collect(const SchemaCache& schema, const json::CancelFlag* cancel, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    std::vector<const MatviewDef*> matviews;
    for (const auto& [key, matview] : schema.matviews()) matviews.push_back(&matview);
    ROZ_CV_CHECK(sort_with_cancel(matviews, [](const MatviewDef* a, const MatviewDef* b) { return a->name < b->name; },
                                  cancel));
    for (const MatviewDef* m : matviews) {
      ROZ_CV_CHECK(poll.item());
      const TableSchema* backing = schema.get_table(m->backing_table);
      rows.push_back({Value::text(kSystemSchemaName), Value::text(m->name), Value::text(kSystemCatalogName),
                             Value::null(), Value::boolean(backing != nullptr && !backing->indexes.empty()),
                             Value::boolean(m->populated), Value::text(m->select_sql)});
    }
    return {};
  }
};

}  // namespace

std::vector<SystemTableEntry> catalog_status_entries() {
  return {SystemTableEntry{std::make_shared<const TriggerStatusTable>(), kTriggerStatusColumns},
          SystemTableEntry{std::make_shared<const MatviewsTable>(), kMatviewColumns}};
}

}  // namespace roz::sql
