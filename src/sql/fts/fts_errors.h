// The messages of full-text search, in one place.
//
// Every failure of the full-text code is an `SqlError`: `InvalidValue` for
// bad input, damaged stored forms and limits, `Unsupported` for constructs
// the matcher refuses, `TypeMismatch` for SQL argument types, and the
// cancellation error. The texts are fixed; callers fill in only the numbers
// and names the texts show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/types/sql_error.h"

namespace roz::sql::fts {

inline constexpr std::size_t kMaxLexemeBytes = 65535;
inline constexpr std::size_t kMaxQueryNodes = 4096;
inline constexpr std::size_t kMaxQueryDepth = 64;

// Stored tsvector.
SqlError empty_tsvector();
SqlError truncated_tsvector_header();
SqlError truncated_tsvector_lex();
SqlError truncated_lex_bytes();
SqlError truncated_pos_count();
SqlError truncated_positions();
SqlError lexeme_too_long(std::size_t length);

// Stored tsquery.
SqlError trailing_tsquery_bytes();
SqlError truncated_tsquery();
SqlError truncated_tsquery_lex();
SqlError truncated_tsquery_lex_body();
SqlError truncated_phrase_distance();
SqlError unknown_tsquery_tag(std::uint8_t tag);
SqlError tsquery_complexity_limit();
SqlError tsquery_would_be_empty();

// The tsquery text parser and normaliser.
SqlError unexpected_trailing_input(std::string_view rest);
SqlError expected_lexeme_at(std::string_view rest);
SqlError unterminated_quoted_lexeme();
SqlError empty_lexeme();
// A literal that ends in a backslash; `kind` is "tsvector" or "tsquery".
SqlError no_escaped_character(std::string_view kind);
SqlError missing_closing_paren();
SqlError expected_phrase_distance();
SqlError expected_phrase_arrow();
SqlError invalid_phrase_distance(std::string_view digits);
SqlError phrase_distance_out_of_range(std::uint32_t distance, std::uint32_t least);
SqlError expected_distance_close();
SqlError stop_word_in_query(std::string_view lexeme);

// Matching.
SqlError phrase_position_overflow();
SqlError operator_inside_phrase();

// Inverted-index entries and posting lists.
SqlError unknown_fts_config(std::uint8_t config_id);
SqlError fts_index_type(std::string_view type_name);
SqlError not_an_integer_key();
// A term's keys that do not ascend (a damaged index).
SqlError posting_keys_out_of_order();

}  // namespace roz::sql::fts
