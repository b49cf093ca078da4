// ShellHelper: what the line editor asks the shell while it edits a line —
// completion candidates at the cursor, a hint from the history, the line
// with its SQL highlighted, whether to redraw after a key, and whether the
// typed input is a complete command.
//
// It holds the table names and the column names of the open database,
// each sorted by bytes, refilled only by `refresh_schema`; every other call
// reads its arguments, those two lists and the fixed word lists, and keeps
// nothing between calls. The editor owns the helper; the reading loop
// refreshes it between reads.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection/connection.h"

namespace roz::cli {

// The keywords completion offers and highlighting marks, in candidate order.
inline constexpr std::array<std::string_view, 68> SQL_KEYWORDS = {
    "SELECT",  "FROM",     "WHERE",  "INSERT", "INTO",   "VALUES",  "UPDATE", "SET",     "DELETE",   "CREATE",
    "TABLE",   "DROP",     "ALTER",  "INDEX",  "PRIMARY", "KEY",    "NOT",    "NULL",    "INTEGER",  "TEXT",
    "REAL",    "BLOB",     "BOOLEAN", "AND",   "OR",     "IN",      "EXISTS", "BETWEEN", "LIKE",     "IS",
    "ORDER",   "BY",       "ASC",    "DESC",   "LIMIT",  "OFFSET",  "GROUP",  "HAVING",  "DISTINCT", "AS",
    "ON",      "JOIN",     "INNER",  "LEFT",   "RIGHT",  "CROSS",   "OUTER",  "BEGIN",   "COMMIT",   "ROLLBACK",
    "COUNT",   "SUM",      "AVG",    "MIN",    "MAX",    "CASE",    "WHEN",   "THEN",    "ELSE",     "END",
    "COALESCE", "NULLIF",  "CAST",   "EXPLAIN", "TRUE",  "FALSE",   "IF",     "UNIQUE",
};

// The dot commands completion offers: the dispatcher's table without
// `.upgrade`, which is one-way and so never offered.
inline constexpr std::array<std::string_view, 26> DOT_COMMAND_NAMES = {
    ".help",   ".quit",   ".exit",   ".tables", ".schema", ".indexes", ".mode",  ".headers", ".nullvalue",
    ".timer",  ".changes", ".stats", ".backup", ".compact", ".verify", ".audit", ".rekey",   ".dump",
    ".read",   ".open",   ".output", ".width",  ".sync",   ".listen",  ".keygen", ".nodeid",
};

struct CompletionCandidate {
  std::string display_text;
  std::string insert_text;
};

// The candidates replace the text from `start` up to the cursor.
struct Completion {
  std::size_t start = 0;
  std::vector<CompletionCandidate> candidates;
};

// The kind of key the editor just handled, for `wants_redraw`.
enum class EditKind : std::uint8_t { Insert, Move, Other };

// Terminal styles of the highlighted line.
inline constexpr std::string_view kDotStyleOpen = "\x1b[1m\x1b[33m";
inline constexpr std::string_view kKeywordStyleOpen = "\x1b[1m\x1b[34m";
inline constexpr std::string_view kBoldStyleClose = "\x1b[39m\x1b[0m";
inline constexpr std::string_view kStringStyleOpen = "\x1b[32m";
inline constexpr std::string_view kNumberStyleOpen = "\x1b[36m";
inline constexpr std::string_view kColorClose = "\x1b[39m";

class ShellHelper {
 public:
  Completion completion_candidates(std::string_view line, std::size_t cursor) const;
  // `position` is the editor's place in `history`; history.size() while a
  // new line is edited.
  std::optional<std::string> history_hint(std::string_view line, std::size_t cursor,
                                          const std::deque<std::string>& history, std::size_t position) const;
  std::string highlight_sql(std::string_view line) const;
  bool wants_redraw(std::string_view line, std::size_t cursor, EditKind kind) const;
  // True when Enter hands the buffer to the loop: blank, a dot command, or
  // ending in ";" outside quotes.
  bool input_complete(std::string_view buffer) const;
  void refresh_schema(sql::Connection& connection);

  const std::vector<std::string>& table_names() const { return table_names_; }
  const std::vector<std::string>& column_names() const { return column_names_; }

 private:
  std::vector<std::string> table_names_;
  std::vector<std::string> column_names_;
};

}  // namespace roz::cli
