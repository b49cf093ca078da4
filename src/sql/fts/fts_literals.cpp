#include "sql/fts/fts_literals.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "sql/fts/fts_errors.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsquery_construction.h"
#include "sql/fts/tsquery_parser.h"
#include "sql/fts/tsvector.h"
#include "sql/types/utf8.h"

namespace roz::sql::fts {
namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

SqlError syntax_error(std::size_t at) {
  return SqlError::invalid_value("syntax error in tsvector at byte offset " + std::to_string(at));
}

class TsVectorReader {
 public:
  TsVectorReader(std::string_view text, const CancelFlag* cancel) : text_(text), poll_(cancel) {}

  std::expected<Value, SqlError> read() {
    ROZ_FTS_CHECK(poll_.check());
    while (true) {
      while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
      if (pos_ >= text_.size()) break;
      ROZ_FTS_TRY(lexeme, read_lexeme());
      if (pos_ < text_.size() && text_[pos_] == ':') {
        ++pos_;
        ROZ_FTS_CHECK(read_positions(lexeme));
      } else {
        ROZ_FTS_CHECK(builder_.add_lexeme(lexeme));
      }
    }
    return tsvector_value(std::move(builder_), poll_.flag());
  }

 private:
  std::expected<std::string, SqlError> read_lexeme() {
    const std::size_t start = pos_;
    ROZ_FTS_TRY(lexeme, read_literal_lexeme(text_, pos_, ":", "tsvector", poll_));
    if (lexeme.text.empty() || (lexeme.quoted && !lexeme.closed)) return std::unexpected(syntax_error(start));
    return std::move(lexeme.text);
  }

  // After ":": number [weight] ("," number [weight])*, then white space or
  // the end.
  std::expected<void, SqlError> read_positions(const std::string& lexeme) {
    while (true) {
      const std::size_t start = pos_;
      std::uint32_t position = 0;
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        ROZ_FTS_CHECK(poll_.step());
        position = std::min<std::uint32_t>(position * 10 + static_cast<std::uint32_t>(text_[pos_] - '0'), kMaxPosition);
        ++pos_;
      }
      if (pos_ == start) return std::unexpected(syntax_error(start));
      if (position == 0) {
        return std::unexpected(SqlError::invalid_value("tsvector position 0 at byte offset " + std::to_string(start) +
                                                       " is out of range (1 to 16383)"));
      }
      std::uint8_t weight = 0;
      if (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c >= 'A' && c <= 'D') weight = static_cast<std::uint8_t>('D' - c);
        if (c >= 'a' && c <= 'd') weight = static_cast<std::uint8_t>('d' - c);
        if ((c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd') || c == '*') ++pos_;
      }
      ROZ_FTS_CHECK(builder_.add_position(lexeme, static_cast<std::uint16_t>(position), weight));
      if (pos_ >= text_.size() || is_space(text_[pos_])) return {};
      if (text_[pos_] != ',') return std::unexpected(syntax_error(pos_));
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  FtsPoll poll_;
  TsVectorBuilder builder_;
};

constexpr std::string_view kWeightLetters = "ABCD";

}  // namespace

std::expected<LiteralLexeme, SqlError> read_literal_lexeme(std::string_view input, std::size_t& pos,
                                                           std::string_view stops, std::string_view kind,
                                                           FtsPoll& poll) {
  LiteralLexeme lexeme;
  lexeme.quoted = pos < input.size() && input[pos] == '\'';
  if (lexeme.quoted) ++pos;
  while (pos < input.size()) {
    ROZ_FTS_CHECK(poll.step());
    char c = input[pos];
    if (lexeme.quoted && c == '\'') {
      if (pos + 1 < input.size() && input[pos + 1] == '\'') {
        lexeme.text.push_back('\'');
        pos += 2;
        continue;
      }
      ++pos;
      lexeme.closed = true;
      break;
    }
    if (!lexeme.quoted && (is_space(c) || stops.find(c) != std::string_view::npos)) break;
    if (c == '\\') {
      if (++pos >= input.size()) return std::unexpected(no_escaped_character(kind));
      c = input[pos];
    }
    lexeme.text.push_back(c);
    ++pos;
  }
  return lexeme;
}

std::expected<Value, SqlError> parse_tsvector_literal(std::string_view text, const CancelFlag* cancel) {
  return TsVectorReader(text, cancel).read();
}

std::expected<Value, SqlError> parse_tsquery_literal(std::string_view text, const CancelFlag* cancel) {
  if (std::all_of(text.begin(), text.end(), is_space)) return empty_tsquery();
  ROZ_FTS_TRY(tree, parse_tsquery(text, cancel, TsQuerySyntax::Literal));
  return encode_tsquery(*tree, cancel);
}

std::expected<std::string, SqlError> format_tsvector_literal(std::span<const std::uint8_t> bytes) {
  ROZ_FTS_TRY(iter, TsVectorIter::open(bytes));
  std::string out;
  while (true) {
    ROZ_FTS_TRY(entry, iter.next());
    if (!entry) return out;
    if (!out.empty()) out.push_back(' ');
    ROZ_FTS_CHECK(append_quoted_lexeme(entry->lexeme, "TSVECTOR", out));
    for (std::size_t i = 0; i < entry->positions.size(); ++i) {
      const std::uint16_t word = entry->positions[i];
      if (position_of(word) == 0) return std::unexpected(SqlError::invalid_value("tsvector holds position 0"));
      out.push_back(i == 0 ? ':' : ',');
      out += std::to_string(position_of(word));
      if (const std::uint8_t weight = weight_of(word); weight != 0) out.push_back(kWeightLetters[3 - weight]);
    }
  }
}

std::expected<std::string, SqlError> format_tsquery_literal(std::span<const std::uint8_t> bytes) {
  if (is_empty_tsquery(bytes)) return std::string();
  ROZ_FTS_TRY(tree, decode_tsquery(bytes));
  std::string out;
  ROZ_FTS_CHECK(append_tsquery_text(*tree, TsQueryTextStyle{.keep_shape = true, .strict_utf8 = true}, out));
  return out;
}

}  // namespace roz::sql::fts
