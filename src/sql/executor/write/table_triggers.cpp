#include "sql/executor/write/table_triggers.h"

#include <string>

#include "sql/eval/column_resolver.h"
#include "sql/schema/sync_apply_scope.h"

namespace roz::sql {

std::span<const TriggerDef> triggers_for(const SchemaCache& schema, std::string_view table) {
  const TriggerMap& all = schema.triggers();
  if (all.empty() || sync_apply_active()) return {};
  std::string scratch;
  const auto it = all.find(ascii_lowercase_view(table, scratch));
  if (it == all.end()) return {};
  return it->second;
}

bool has_insert_event(const TriggerDef& trigger) {
  for (const TriggerEvent& event : trigger.events) {
    if (event.is<TriggerEvent::Insert>()) return true;
  }
  return false;
}

bool has_insert_trigger(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                        TriggerGranularity granularity) {
  for (const TriggerDef& t : triggers_for(schema, table)) {
    if (t.enabled && t.timing == timing && t.granularity == granularity && has_insert_event(t)) return true;
  }
  return false;
}

RowInsertTriggers row_insert_trigger_presence(const SchemaCache& schema, std::string_view table) {
  return {has_insert_trigger(schema, table, TriggerTiming::Before, TriggerGranularity::ForEachRow),
          has_insert_trigger(schema, table, TriggerTiming::After, TriggerGranularity::ForEachRow)};
}

bool has_update_triggers(const SchemaCache& schema, std::string_view table) {
  for (const TriggerDef& t : triggers_for(schema, table)) {
    if (!t.enabled) continue;
    for (const TriggerEvent& event : t.events) {
      if (event.is<TriggerEvent::Update>()) return true;
    }
  }
  return false;
}

bool has_statement_insert_triggers(const SchemaCache& schema, std::string_view table) {
  return has_insert_trigger(schema, table, TriggerTiming::Before, TriggerGranularity::ForEachStatement) ||
         has_insert_trigger(schema, table, TriggerTiming::After, TriggerGranularity::ForEachStatement);
}

}  // namespace roz::sql
