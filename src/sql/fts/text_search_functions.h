// The SQL face of full-text search: the text-search scalar functions and
// the text-search forms of @@.
//
// The evaluator hands over the evaluated arguments, their number and the
// statement's cancellation flag. Each function tests its argument count
// first, then NULLs (a NULL argument makes the result NULL before any type
// test), then types, in the order its messages are documented; the cores of
// the other full-text files do the work. The five constructors default to
// the english configuration, as TS_HEADLINE does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sql/fts/fts_cancel.h"
#include "sql/fts/tsquery.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

// The constructors, after their arguments were tested.
std::expected<Value, SqlError> to_tsvector(std::uint8_t config, std::string_view text, const CancelFlag* cancel);
std::expected<Value, SqlError> to_tsquery(std::uint8_t config, std::string_view text, const CancelFlag* cancel);
std::expected<Value, SqlError> plainto_tsquery(std::uint8_t config, std::string_view text, const CancelFlag* cancel);
std::expected<Value, SqlError> phraseto_tsquery(std::uint8_t config, std::string_view text, const CancelFlag* cancel);
std::expected<Value, SqlError> websearch_to_tsquery(std::uint8_t config, std::string_view text,
                                                    const CancelFlag* cancel);

// The tree that PHRASETO_TSQUERY encodes: its lexemes chained left-deep by
// phrase operators at the distances of their positions; no tree (null) for
// a text without lexemes.
std::expected<TsQueryTree, SqlError> phrase_query_tree(std::uint8_t config, std::string_view text,
                                                       const CancelFlag* cancel);

// A text-search function by its upper-case name; nothing for any other
// name, which the caller then reports as unknown.
std::optional<std::expected<Value, SqlError>> eval_text_search_function(std::string_view upper_name,
                                                                        std::span<const Value> args,
                                                                        const CancelFlag* cancel);

// Whether `eval_text_search_function` serves `upper_name`.
bool is_text_search_function(std::string_view upper_name);

// left @@ right for every pair except JSON or JSONB @@ TEXT, the path match:
// NULL for a NULL operand, text operands converted under english (TO_TSVECTOR
// on the left, PLAINTO_TSQUERY on the right), a type mismatch for the rest.
std::expected<Value, SqlError> eval_text_search_match(const Value& left, const Value& right,
                                                      const CancelFlag* cancel);

}  // namespace roz::sql::fts
