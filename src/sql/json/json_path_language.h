// The SQL/JSON path language as the SQL layer sees it: compile a path text
// for one statement, then ask whether it finds anything, every item it
// finds, or its first item.
//
// The language lives in a layer above this one, so it reaches the JSON
// functions through this interface, installed once per process by whoever
// links both (the module's start, a test's setup). Until then
// `json_path_language()` is null and every path function and operator fails
// with Unsupported. The installed object is never released: it must live as
// long as the program, and it is shared by every thread, so its members keep
// no state between calls.
//
// A compiled path holds the session zone and the statement's local date it
// was given, never reads per-thread state, and belongs to the one call that
// compiled it. Its results are owned copies: none refers to the target or
// the variables. Failures are the language's own messages; the SQL-side glue
// wraps them. Silent mode discards every evaluation error except an unknown
// variable, a conversion that needs time-zone usage and cancellation; a
// discarded error reads as unknown (exists) or as no items (the queries).
// With a cancel flag the evaluation polls it as it goes and fails once it
// is tripped.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/datetime/civil.h"
#include "sql/datetime/time_zone.h"
#include "sql/json/cancel_poll.h"
#include "sql/json/json_value.h"

namespace roz::sql::json {

struct PathRunOptions {
  const JsonValue* vars = nullptr;  // an object, or none (then no variable is defined)
  bool use_tz = false;              // conversions that need the session zone are allowed
  bool silent = false;
  const CancelFlag* cancel = nullptr;  // the statement's, or none
  // The @? and @@ operators pass no variables: each one reads as JSON null.
  bool absent_variables_null = false;
};

class CompiledJsonPath {
 public:
  virtual ~CompiledJsonPath() = default;

  // Evaluated in exists mode; nullopt when silent mode discarded an error.
  virtual std::expected<std::optional<bool>, std::string> exists(const JsonValue& target,
                                                                 const PathRunOptions& options) const = 0;
  // Every item, in order.
  virtual std::expected<std::vector<JsonValue>, std::string> query(const JsonValue& target,
                                                                   const PathRunOptions& options) const = 0;
  // Evaluated in exists mode, so a lax path stops after its first item;
  // nullopt for no item.
  virtual std::expected<std::optional<JsonValue>, std::string> first(const JsonValue& target,
                                                                     const PathRunOptions& options) const = 0;
};

class JsonPathLanguage {
 public:
  virtual ~JsonPathLanguage() = default;

  // Without a zone UTC applies; without a date, today's date in the zone.
  // A failure is the parser's message.
  virtual std::expected<std::unique_ptr<const CompiledJsonPath>, std::string> compile(
      std::string_view text, std::optional<TimeZone> session_zone,
      std::optional<CivilDate> current_date) const = 0;
};

// Installing again replaces the language for calls that start afterwards.
void install_json_path_language(const JsonPathLanguage& language);
const JsonPathLanguage* json_path_language();

}  // namespace roz::sql::json
