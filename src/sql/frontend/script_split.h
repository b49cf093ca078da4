// Splitting an SQL script into statements, and the WITH NO DATA pre-pass.
//
// One left-to-right scan finds the semicolons that end statements: those
// outside single-quoted strings, double-quoted identifiers (a doubled quote
// stands for one), dollar-quoted strings ($tag$...$tag$, tag of ASCII
// letters, digits and "_", possibly empty; a "$" that opens no such
// delimiter, as in $1, is ordinary), line comments ("--" up to the line
// feed) and block comments ("/*" to the next "*/", not nested), and outside
// the BEGIN ... END body of a CREATE TRIGGER (CASE ... END nests inside it).
// A quotation or comment left open runs to the end of the text, except that
// the scan goes on over the last characters of an open dollar-quoted string
// that are too few to hold its closing delimiter, and over the last
// character of an open block comment.
//
// The WITH NO DATA pre-pass removes a trailing WITH NO DATA from every
// CREATE [OR REPLACE] [TEMP|TEMPORARY] MATERIALIZED VIEW statement and
// records, per such statement in text order, whether it did.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace roz::sql {

// The statement texts of a script in order, each without its ";"; ranges
// that are blank (Unicode white space only) are left out. The views point
// into `sql`.
std::vector<std::string_view> split_statement_ranges(std::string_view sql);

// A script read as far as its last ";" that ends a statement: the
// statements before it (each without its ";", blank ones included), the
// text after it, and whether that text ends inside a quoted string or
// identifier, a dollar-quoted string or a block comment (a reader that
// gathers lines takes the next line as part of it). Meant for a script
// that is still growing, so an open dollar-quoted string runs to the end
// like the other quotations: a ";" near the end of what has arrived so far
// is inside it. The views point into `sql`.
struct FinishedStatements {
  std::vector<std::string_view> statements;
  std::string_view rest;
  bool rest_open = false;
};

FinishedStatements cut_finished_statements(std::string_view sql);

// Only ASCII white space and comments (a block comment that does not end
// is not blank).
bool is_blank_or_comments(std::string_view sql);

struct StrippedScript {
  std::string text;                // the input minus the removed clauses
  std::vector<bool> with_no_data;  // one entry per materialised-view creation
};

StrippedScript strip_with_no_data(std::string_view sql);

// False when the word MATERIALIZED appears nowhere in the text (ASCII case
// ignored): then no statement of it creates a materialised view, and
// `strip_with_no_data` would return the text unchanged.
bool may_create_matview(std::string_view sql);

}  // namespace roz::sql
