// The in-memory catalog records of triggers, views and materialised views.
//
// Plain values: the schema cache owns them, executors borrow them for one
// statement. Their bodies are kept as SQL text and parsed again when used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/stmt/ddl.h"

namespace roz::sql {

// Timing, granularity, events and transition tables are those of the
// CREATE TRIGGER record, so the stored definition and the statement agree.
struct TriggerDef {
  std::string name;
  TriggerTiming timing = TriggerTiming::Before;
  std::vector<TriggerEvent> events;
  std::string target;  // the table or view the trigger is on
  TriggerGranularity granularity = TriggerGranularity::ForEachRow;
  std::optional<TransitionTables> referencing;
  std::optional<std::string> when_sql;
  std::string body_sql;
  bool enabled = true;     // ALTER TABLE ... DISABLE TRIGGER clears it
  std::int64_t created_at = 0;  // microseconds since the Unix epoch
};

struct ViewDef {
  std::string name;
  std::string sql;                          // the defining query
  std::vector<std::string> column_aliases;  // empty when none were given
};

struct MatviewDef {
  std::string name;
  std::string select_sql;     // the defining query
  std::string backing_table;  // the ordinary table holding the rows
  std::int64_t created_at = 0;  // set at CREATE, kept by REFRESH
  bool populated = false;       // false after CREATE ... WITH NO DATA
};

}  // namespace roz::sql
