#include "sql/fts/fts_errors.h"

#include <string>

namespace roz::sql::fts {

namespace {

SqlError invalid(std::string text) { return SqlError::invalid_value(std::move(text)); }

}  // namespace

SqlError empty_tsvector() { return invalid("empty tsvector"); }
SqlError truncated_tsvector_header() { return invalid("truncated tsvector header"); }
SqlError truncated_tsvector_lex() { return invalid("truncated tsvector lex"); }
SqlError truncated_lex_bytes() { return invalid("truncated lex bytes"); }
SqlError truncated_pos_count() { return invalid("truncated pos count"); }
SqlError truncated_positions() { return invalid("truncated positions"); }
SqlError lexeme_too_long(std::size_t length) {
  return invalid("FTS lexeme is " + std::to_string(length) + " bytes; the maximum is " +
                 std::to_string(kMaxLexemeBytes));
}

SqlError trailing_tsquery_bytes() { return invalid("trailing tsquery bytes"); }
SqlError truncated_tsquery() { return invalid("truncated tsquery"); }
SqlError truncated_tsquery_lex() { return invalid("truncated tsquery lex"); }
SqlError truncated_tsquery_lex_body() { return invalid("truncated tsquery lex body"); }
SqlError truncated_phrase_distance() { return invalid("truncated phrase distance"); }
SqlError unknown_tsquery_tag(std::uint8_t tag) { return invalid("unknown tsquery tag: " + std::to_string(tag)); }
SqlError tsquery_complexity_limit() {
  return invalid("tsquery exceeds the complexity limit (" + std::to_string(kMaxQueryNodes) + " nodes, depth " +
                 std::to_string(kMaxQueryDepth) + ")");
}
SqlError tsquery_would_be_empty() { return invalid("tsquery would be empty (input had only stop-words?)"); }

SqlError unexpected_trailing_input(std::string_view rest) {
  return invalid("unexpected trailing input in tsquery: " + std::string(rest));
}
SqlError expected_lexeme_at(std::string_view rest) { return invalid("expected lexeme at: " + std::string(rest)); }
SqlError unterminated_quoted_lexeme() { return invalid("unterminated quoted lexeme in tsquery"); }
SqlError empty_lexeme() { return invalid("empty lexeme in tsquery"); }
SqlError no_escaped_character(std::string_view kind) {
  return invalid("a backslash ends the " + std::string(kind) + " text: there is no character for it to escape");
}
SqlError missing_closing_paren() { return invalid("missing closing paren"); }
SqlError expected_phrase_distance() { return invalid("expected distance after '<' in phrase op"); }
SqlError expected_phrase_arrow() { return invalid("expected '<->' phrase op"); }
SqlError invalid_phrase_distance(std::string_view digits) {
  return invalid("invalid phrase distance: " + std::string(digits));
}
SqlError phrase_distance_out_of_range(std::uint32_t distance, std::uint32_t least) {
  return invalid("phrase distance " + std::to_string(distance) + " out of range " + std::to_string(least) +
                 "..=16383");
}
SqlError expected_distance_close() { return invalid("expected '>' after distance"); }
SqlError stop_word_in_query(std::string_view lexeme) {
  return invalid("tsquery: lexeme '" + std::string(lexeme) + "' is a stop-word");
}

SqlError phrase_position_overflow() {
  return SqlError::unsupported("tsvector position overflow; phrase queries unreliable");
}
SqlError operator_inside_phrase() {
  return SqlError::unsupported("tsquery: AND/OR/NOT inside phrase operator not supported");
}

SqlError unknown_fts_config(std::uint8_t config_id) {
  return invalid("unknown FTS config_id: " + std::to_string(config_id));
}
SqlError fts_index_type(std::string_view type_name) {
  return SqlError::unsupported("FTS index requires TEXT or TSVECTOR, got " + std::string(type_name));
}
SqlError not_an_integer_key() { return invalid("not an integer key"); }
SqlError posting_keys_out_of_order() { return invalid("posting keys out of order"); }

}  // namespace roz::sql::fts
