// The triggers of a table as the write path asks about them: the list the
// schema cache keeps per table, and whether enabled triggers of a timing,
// granularity and event exist. Firing them belongs to the trigger executor;
// the DML executors only look here to decide which work a statement needs.
#pragma once

#include <span>
#include <string_view>

#include "sql/schema/catalog_objects.h"
#include "sql/schema/schema_cache.h"

namespace roz::sql {

// The table's triggers in ascending name order; empty when it has none or
// while a sync apply scope is alive (sync_apply_scope.h). The name is
// compared ignoring ASCII case.
std::span<const TriggerDef> triggers_for(const SchemaCache& schema, std::string_view table);

bool has_insert_event(const TriggerDef& trigger);

// Whether an enabled trigger with an INSERT event of that timing and
// granularity is on the table.
bool has_insert_trigger(const SchemaCache& schema, std::string_view table, TriggerTiming timing,
                        TriggerGranularity granularity);

struct RowInsertTriggers {
  bool before = false;
  bool after = false;
};
RowInsertTriggers row_insert_trigger_presence(const SchemaCache& schema, std::string_view table);

// Whether an enabled trigger of any timing or granularity has an UPDATE event.
bool has_update_triggers(const SchemaCache& schema, std::string_view table);

// Enabled FOR EACH STATEMENT triggers with an INSERT event, of either timing.
bool has_statement_insert_triggers(const SchemaCache& schema, std::string_view table);

}  // namespace roz::sql
