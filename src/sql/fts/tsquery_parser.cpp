#include "sql/fts/tsquery_parser.h"

#include <algorithm>

#include "sql/fts/english_stemmer.h"
#include "sql/fts/fts_literals.h"
#include "sql/fts/fts_errors.h"
#include "sql/fts/stop_words.h"
#include "sql/fts/text_search_config.h"
#include "sql/fts/unicode_text.h"

namespace roz::sql::fts {

namespace {

constexpr std::size_t kMaxNesting = 64;
constexpr std::uint32_t kMaxPhraseDistance = 16383;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Parsed {
  TsQueryTree node;
  std::size_t depth;
};

class Parser {
 public:
  Parser(std::string_view input, const CancelFlag* cancel, TsQuerySyntax syntax)
      : input_(input), poll_(cancel), literal_(syntax == TsQuerySyntax::Literal) {}

  std::expected<TsQueryTree, SqlError> query() {
    ROZ_FTS_CHECK(poll_.check());
    ROZ_FTS_TRY(root, or_expression());
    ROZ_FTS_CHECK(skip_space());
    if (pos_ < input_.size()) return std::unexpected(unexpected_trailing_input(rest()));
    ROZ_FTS_CHECK(poll_.check());
    return std::move(root.node);
  }

 private:
  std::string_view rest() const { return input_.substr(pos_); }
  bool at(char c) const { return pos_ < input_.size() && input_[pos_] == c; }

  std::expected<void, SqlError> skip_space() {
    while (pos_ < input_.size() && is_space(input_[pos_])) {
      ROZ_FTS_CHECK(poll_.step());
      ++pos_;
    }
    return {};
  }

  // Every node is built here, so the node and depth limits hold for all.
  std::expected<Parsed, SqlError> make(TsQueryTree node, std::size_t depth) {
    ROZ_FTS_CHECK(poll_.step());
    ++nodes_;
    if (nodes_ > kMaxQueryNodes || depth > kMaxQueryDepth) return std::unexpected(tsquery_complexity_limit());
    return Parsed{std::move(node), depth};
  }

  std::expected<Parsed, SqlError> binary(TsQueryOp op, Parsed left, Parsed right, std::uint16_t distance = 0) {
    const std::size_t depth = std::max(left.depth, right.depth) + 1;
    TsQueryTree node = op == TsQueryOp::Phrase ? TsQueryNode::phrase(std::move(left.node), std::move(right.node), distance)
                                               : TsQueryNode::binary(op, std::move(left.node), std::move(right.node));
    return make(std::move(node), depth);
  }

  // "(" and "!" each open one level.
  std::expected<void, SqlError> open_level() {
    ROZ_FTS_CHECK(poll_.step());
    if (nesting_ >= kMaxNesting) return std::unexpected(tsquery_complexity_limit());
    ++nesting_;
    return {};
  }

  std::expected<Parsed, SqlError> or_expression() {
    return chain('|', TsQueryOp::Or, &Parser::and_expression);
  }

  std::expected<Parsed, SqlError> and_expression() {
    return chain('&', TsQueryOp::And, &Parser::phrase_expression);
  }

  // operand (symbol operand)*, joined from the left.
  std::expected<Parsed, SqlError> chain(char symbol, TsQueryOp op, std::expected<Parsed, SqlError> (Parser::*operand)()) {
    ROZ_FTS_TRY(left, (this->*operand)());
    while (true) {
      ROZ_FTS_CHECK(skip_space());
      if (!at(symbol)) return left;
      ++pos_;
      ROZ_FTS_TRY(right, (this->*operand)());
      ROZ_FTS_TRY(joined, binary(op, std::move(left), std::move(right)));
      left = std::move(joined);
    }
  }

  std::expected<Parsed, SqlError> phrase_expression() {
    ROZ_FTS_CHECK(skip_space());
    if (at('!')) {
      ++pos_;
      ROZ_FTS_CHECK(open_level());
      ROZ_FTS_TRY(operand, phrase_expression());
      --nesting_;
      const std::size_t depth = operand.depth + 1;
      return make(TsQueryNode::negation(std::move(operand.node)), depth);
    }
    ROZ_FTS_TRY(left, primary());
    while (true) {
      ROZ_FTS_CHECK(skip_space());
      if (!at('<')) return left;
      ++pos_;
      ROZ_FTS_TRY(distance, phrase_distance());
      ROZ_FTS_TRY(right, primary());
      ROZ_FTS_TRY(joined, binary(TsQueryOp::Phrase, std::move(left), std::move(right), distance));
      left = std::move(joined);
    }
  }

  // After "<": "->" or digits and ">".
  std::expected<std::uint16_t, SqlError> phrase_distance() {
    if (pos_ >= input_.size()) return std::unexpected(expected_phrase_distance());
    if (at('-')) {
      ++pos_;
      if (!at('>')) return std::unexpected(expected_phrase_arrow());
      ++pos_;
      return 1;
    }
    if (!is_digit(input_[pos_])) return std::unexpected(expected_phrase_distance());
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    while (pos_ < input_.size() && is_digit(input_[pos_])) {
      value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(input_[pos_] - '0'), 65536);
      ++pos_;
    }
    if (value > 65535) return std::unexpected(invalid_phrase_distance(input_.substr(start, pos_ - start)));
    const std::uint32_t least = literal_ ? 0 : 1;
    if (value < least || value > kMaxPhraseDistance) {
      return std::unexpected(phrase_distance_out_of_range(value, least));
    }
    if (!at('>')) return std::unexpected(expected_distance_close());
    ++pos_;
    return static_cast<std::uint16_t>(value);
  }

  std::expected<Parsed, SqlError> primary() {
    ROZ_FTS_CHECK(skip_space());
    if (at('(')) {
      ++pos_;
      ROZ_FTS_CHECK(open_level());
      ROZ_FTS_TRY(inner, or_expression());
      --nesting_;
      ROZ_FTS_CHECK(skip_space());
      if (!at(')')) return std::unexpected(missing_closing_paren());
      ++pos_;
      return inner;
    }
    std::string text;
    if (literal_) {
      ROZ_FTS_TRY(read, literal_lexeme());
      text = std::move(read);
    } else if (at('\'')) {
      const std::size_t start = ++pos_;
      while (pos_ < input_.size() && input_[pos_] != '\'') {
        ROZ_FTS_CHECK(poll_.step());
        ++pos_;
      }
      if (pos_ >= input_.size()) return std::unexpected(unterminated_quoted_lexeme());
      if (pos_ == start) return std::unexpected(empty_lexeme());
      text = std::string(input_.substr(start, pos_ - start));
      ++pos_;
    } else {
      const std::size_t start = pos_;
      while (pos_ < input_.size()) {
        const DecodedChar d = decode_utf8_at(input_, pos_);
        if (d.c != U'_' && !is_word_character(d.c)) break;
        ROZ_FTS_CHECK(poll_.step());
        pos_ += d.length;
      }
      if (pos_ == start) return std::unexpected(expected_lexeme_at(rest()));
      text = std::string(input_.substr(start, pos_ - start));
    }
    if (text.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(text.size()));
    bool prefix = false;
    std::uint8_t weights = 0;
    if (at(':')) {
      ++pos_;
      while (pos_ < input_.size()) {
        ROZ_FTS_CHECK(poll_.step());
        const char c = input_[pos_];
        if (c == '*') {
          prefix = true;
        } else if (c >= 'A' && c <= 'D') {
          weights |= static_cast<std::uint8_t>(kWeightMaskA >> (c - 'A'));
        } else if (c >= 'a' && c <= 'd') {
          weights |= static_cast<std::uint8_t>(kWeightMaskA >> (c - 'a'));
        } else {
          break;
        }
        ++pos_;
      }
    }
    return make(TsQueryNode::lexeme(std::move(text), prefix, weights), 1);
  }

  // A lexeme of the literal syntax, its escapes resolved.
  std::expected<std::string, SqlError> literal_lexeme() {
    ROZ_FTS_TRY(lexeme, read_literal_lexeme(input_, pos_, "&|!()<:", "tsquery", poll_));
    if (lexeme.quoted && !lexeme.closed) return std::unexpected(unterminated_quoted_lexeme());
    if (lexeme.text.empty()) return std::unexpected(lexeme.quoted ? empty_lexeme() : expected_lexeme_at(rest()));
    return std::move(lexeme.text);
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  FtsPoll poll_;
  bool literal_;
  std::size_t nesting_ = 1;
  std::size_t nodes_ = 0;
};

std::expected<TsQueryTree, SqlError> normalize_node(const TsQueryNode& node, std::uint8_t config, FtsPoll& poll) {
  ROZ_FTS_CHECK(poll.step());
  switch (node.op) {
    case TsQueryOp::Lexeme: {
      std::optional<std::string> word = normalize_query_word(config, node.text);
      if (!word) return std::unexpected(stop_word_in_query(node.text));
      if (word->size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(word->size()));
      ROZ_FTS_CHECK(poll.check());
      return TsQueryNode::lexeme(std::move(*word), node.prefix, node.weights);
    }
    case TsQueryOp::Not: {
      ROZ_FTS_TRY(operand, normalize_node(*node.left, config, poll));
      return TsQueryNode::negation(std::move(operand));
    }
    case TsQueryOp::And:
    case TsQueryOp::Or:
    case TsQueryOp::Phrase: {
      ROZ_FTS_TRY(left, normalize_node(*node.left, config, poll));
      ROZ_FTS_TRY(right, normalize_node(*node.right, config, poll));
      if (node.op == TsQueryOp::Phrase) return TsQueryNode::phrase(std::move(left), std::move(right), node.distance);
      return TsQueryNode::binary(node.op, std::move(left), std::move(right));
    }
  }
  return std::unexpected(truncated_tsquery());
}

}  // namespace

std::expected<TsQueryTree, SqlError> parse_tsquery(std::string_view text, const CancelFlag* cancel,
                                                   TsQuerySyntax syntax) {
  return Parser(text, cancel, syntax).query();
}

std::expected<TsQueryTree, SqlError> normalize_tsquery(const TsQueryNode& tree, std::uint8_t config,
                                                       const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  return normalize_node(tree, config, poll);
}

std::optional<std::string> normalize_query_word(std::uint8_t config, std::string_view word) {
  std::string lower = lower_case_full(normalize_nfkc(word));
  if (config == kTsConfigSimple) return lower;
  if (is_stop_word(lower)) return std::nullopt;
  return english_stem(lower);
}

Value lexize_word(std::uint8_t config, std::string_view word) {
  std::optional<std::string> normalized = normalize_query_word(config, word);
  return normalized ? Value::text(*normalized) : Value::null();
}

}  // namespace roz::sql::fts
