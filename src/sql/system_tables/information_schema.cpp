#include "sql/system_tables/information_schema.h"

#include <array>
#include <map>
#include <tuple>

#include "sql/convert/convert_support.h"
#include "sql/schema/schema_cache.h"
#include "sql/system_tables/sort_with_cancel.h"

namespace roz::sql {

namespace {

Value text(std::string_view s) { return Value::text(s); }
Value optional_text(const std::optional<std::string>& s) { return s ? Value::text(*s) : Value::null(); }

// The tables of the cache in name order, the sort polled like any other.
std::expected<std::vector<const TableSchema*>, SqlError> sorted_tables(const SchemaCache& schema,
                                                                       const json::CancelFlag* cancel) {
  std::vector<const TableSchema*> tables;
  tables.reserve(schema.tables().size());
  for (const auto& [name, table] : schema.tables()) tables.push_back(&table);
  ROZ_CV_CHECK(sort_with_cancel(tables, [](const TableSchema* a, const TableSchema* b) { return a->name < b->name; },
                                cancel));
  return tables;
}

constexpr std::array<std::string_view, 4> kTablesColumns = {"table_catalog", "table_schema", "table_name",
                                                            "table_type"};

class TablesTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "information_schema.tables"; }

 protected:
  std::span<const std::string_view> columns() const override { return kTablesColumns; }
  std::expected<void, SqlError> collect(const SchemaCache& schema, const json::CancelFlag* cancel, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    auto add = [&rows](std::string_view table, std::string_view type) {
      rows.push_back({text(kSystemCatalogName), text(kSystemSchemaName), text(table), text(type)});
    };
    for (const auto& [key, table] : schema.tables()) {
      ROZ_CV_CHECK(poll.item());
      if (schema.get_matview(table.name) == nullptr) add(table.name, "BASE TABLE");
    }
    for (const auto& [key, view] : schema.views()) {
      ROZ_CV_CHECK(poll.item());
      add(key, "VIEW");
    }
    for (const auto& [key, matview] : schema.matviews()) {
      ROZ_CV_CHECK(poll.item());
      add(matview.name, "MATERIALIZED VIEW");
    }
    ROZ_CV_CHECK(sort_with_cancel(rows, [](const Row& a, const Row& b) { return a[2].as_text() < b[2].as_text(); },
                                  cancel));
    return {};
  }
};

constexpr std::array<std::string_view, 8> kColumnsColumns = {"table_catalog",    "table_schema",   "table_name",
                                                             "column_name",      "ordinal_position", "column_default",
                                                             "is_nullable",      "data_type"};

class ColumnsTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "information_schema.columns"; }

 protected:
  std::span<const std::string_view> columns() const override { return kColumnsColumns; }
  std::expected<void, SqlError> collect(const SchemaCache& schema, const json::CancelFlag* cancel, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    ROZ_CV_TRY(tables, sorted_tables(schema, cancel));
    for (const TableSchema* table : tables) {
      for (const ColumnDef& c : table->columns()) {
        ROZ_CV_CHECK(poll.item());
        rows.push_back({text(kSystemCatalogName), text(kSystemSchemaName), text(table->name), text(c.name),
                        Value::integer(c.position + 1), optional_text(c.default_sql), text(c.nullable ? "YES" : "NO"),
                        text(sql_type_name(c.data_type.kind))});
      }
    }
    return {};
  }
};

constexpr std::array<std::string_view, 7> kConstraintColumns = {"constraint_catalog", "constraint_schema",
                                                                "constraint_name",    "table_catalog",
                                                                "table_schema",       "table_name",
                                                                "constraint_type"};

std::string pkey_name(const TableSchema& table) { return table.name + "_pkey"; }
std::string fk_name(const TableSchema& table, const ForeignKeyConstraint& fk) {
  return fk.name ? *fk.name : table.name + "_fkey";
}

class TableConstraintsTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "information_schema.table_constraints"; }

 protected:
  std::span<const std::string_view> columns() const override { return kConstraintColumns; }
  std::expected<void, SqlError> collect(const SchemaCache& schema, const json::CancelFlag* cancel, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    ROZ_CV_TRY(tables, sorted_tables(schema, cancel));
    for (const TableSchema* table : tables) {
      auto add = [&](const std::string& constraint, std::string_view type) {
        rows.push_back({text(kSystemCatalogName), text(kSystemSchemaName), text(constraint), text(kSystemCatalogName),
                        text(kSystemSchemaName), text(table->name), text(type)});
      };
      ROZ_CV_CHECK(poll.item());
      if (!table->primary_key().empty()) add(pkey_name(*table), "PRIMARY KEY");
      for (const ForeignKeyConstraint& fk : table->foreign_keys) {
        ROZ_CV_CHECK(poll.item());
        add(fk_name(*table, fk), "FOREIGN KEY");
      }
      for (const StoredCheckConstraint& check : table->check_constraints) {
        ROZ_CV_CHECK(poll.item());
        add(check.name ? *check.name : table->name + "_check", "CHECK");
      }
      for (const ColumnDef& c : table->columns()) {
        ROZ_CV_CHECK(poll.item());
        if (c.check_sql) add(c.check_name ? *c.check_name : table->name + "_" + c.name + "_check", "CHECK");
      }
      for (const IndexDef& index : table->indexes) {
        ROZ_CV_CHECK(poll.item());
        if (index.unique) add(index.name, "UNIQUE");
      }
    }
    return {};
  }
};

constexpr std::array<std::string_view, 10> kKeyColumnUsageColumns = {
    "constraint_catalog", "constraint_schema", "constraint_name",       "table_catalog",         "table_schema",
    "table_name",         "column_name",       "ordinal_position",      "referenced_table_name", "referenced_column_name"};

class KeyColumnUsageTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "information_schema.key_column_usage"; }

 protected:
  std::span<const std::string_view> columns() const override { return kKeyColumnUsageColumns; }
  std::expected<void, SqlError> collect(const SchemaCache& schema, const json::CancelFlag* cancel, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    ROZ_CV_TRY(tables, sorted_tables(schema, cancel));
    for (const TableSchema* table : tables) {
      auto add = [&](const std::string& constraint, std::uint16_t position, std::size_t ordinal, Value referenced_table,
                     Value referenced_column) {
        rows.push_back({text(kSystemCatalogName), text(kSystemSchemaName), text(constraint), text(kSystemCatalogName),
                        text(kSystemSchemaName), text(table->name), text(table->columns()[position].name),
                        Value::integer(static_cast<std::int64_t>(ordinal)), std::move(referenced_table),
                        std::move(referenced_column)});
      };
      const auto& key = table->primary_key();
      for (std::size_t i = 0; i < key.size(); ++i) {
        ROZ_CV_CHECK(poll.item());
        add(pkey_name(*table), key[i], i + 1, Value::null(), Value::null());
      }
      for (const ForeignKeyConstraint& fk : table->foreign_keys) {
        for (std::size_t i = 0; i < fk.columns.size(); ++i) {
          ROZ_CV_CHECK(poll.item());
          add(fk_name(*table, fk), fk.columns[i], i + 1, text(fk.foreign_table),
              text(i < fk.referred_columns.size() ? std::string_view(fk.referred_columns[i]) : std::string_view()));
        }
      }
    }
    return {};
  }
};

constexpr std::array<std::string_view, 17> kTriggersColumns = {
    "trigger_catalog",          "trigger_schema",           "trigger_name",       "event_manipulation",
    "event_object_catalog",     "event_object_schema",      "event_object_table", "action_order",
    "action_condition",         "action_statement",         "action_orientation", "action_timing",
    "action_reference_old_table", "action_reference_new_table", "action_reference_old_row",
    "action_reference_new_row", "created"};

std::string_view event_name(const TriggerEvent& event) {
  if (event.is<TriggerEvent::Insert>()) return "INSERT";
  if (event.is<TriggerEvent::Delete>()) return "DELETE";
  return "UPDATE";
}

std::string_view timing_name(TriggerTiming timing) {
  switch (timing) {
    case TriggerTiming::Before: return "BEFORE";
    case TriggerTiming::After: return "AFTER";
    case TriggerTiming::InsteadOf: return "INSTEAD OF";
  }
  return "BEFORE";
}

class TriggersTable final : public ComputedSystemTable {
 public:
  std::string_view name() const override { return "information_schema.triggers"; }

 protected:
  std::span<const std::string_view> columns() const override { return kTriggersColumns; }
  std::expected<void, SqlError> collect(const SchemaCache& schema, const json::CancelFlag* cancel, SystemTablePoll& poll,
                                        std::vector<Row>& rows) const override {
    ROZ_CV_TRY(triggers, triggers_in_order(schema, cancel));
    std::map<std::tuple<std::string, std::string_view, std::string_view, std::string_view>, std::int64_t> order;
    for (const TriggerDef* t : triggers) {
      const std::string_view orientation = t->granularity == TriggerGranularity::ForEachStatement ? "STATEMENT" : "ROW";
      const std::string_view timing = timing_name(t->timing);
      for (const TriggerEvent& event : t->events) {
        ROZ_CV_CHECK(poll.item());
        const std::int64_t n = ++order[{t->target, event_name(event), timing, orientation}];
        auto alias = [&t](bool old_table) -> Value {
          if (!t->referencing) return Value::null();
          return optional_text(old_table ? t->referencing->old_table_alias : t->referencing->new_table_alias);
        };
        rows.push_back({text(kSystemCatalogName), text(kSystemSchemaName), text(t->name), text(event_name(event)),
                        text(kSystemCatalogName), text(kSystemSchemaName), text(t->target), Value::integer(n),
                        optional_text(t->when_sql), text(t->body_sql), text(orientation), text(timing), alias(true),
                        alias(false), Value::null(), Value::null(), Value::timestamp(t->created_at)});
      }
    }
    return {};
  }
};

template <class T>
SystemTableEntry entry_of(std::span<const std::string_view> columns) {
  return SystemTableEntry{std::make_shared<const T>(), columns};
}

}  // namespace

std::expected<std::vector<const TriggerDef*>, SqlError> triggers_in_order(const SchemaCache& schema,
                                                                          const json::CancelFlag* cancel) {
  std::vector<const TriggerDef*> out;
  for (const auto& [table, list] : schema.triggers()) {
    for (const TriggerDef& t : list) out.push_back(&t);
  }
  ROZ_CV_CHECK(sort_with_cancel(
      out,
      [](const TriggerDef* a, const TriggerDef* b) {
        if (a->target != b->target) return a->target < b->target;
        return a->name < b->name;
      },
      cancel));
  return out;
}

std::vector<SystemTableEntry> information_schema_entries() {
  return {entry_of<TablesTable>(kTablesColumns), entry_of<ColumnsTable>(kColumnsColumns),
          entry_of<KeyColumnUsageTable>(kKeyColumnUsageColumns),
          entry_of<TableConstraintsTable>(kConstraintColumns), entry_of<TriggersTable>(kTriggersColumns)};
}

}  // namespace roz::sql
