#include "sql/fts/text_search_functions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/fts/fts_errors.h"
#include "sql/fts/headline.h"
#include "sql/fts/query_matching.h"
#include "sql/fts/ranking.h"
#include "sql/fts/set_weight.h"
#include "sql/fts/text_search_config.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/tsquery_construction.h"
#include "sql/fts/tsquery_parser.h"
#include "sql/fts/tsvector.h"
#include "sql/types/ascii_text.h"

namespace roz::sql::fts {

namespace {

constexpr std::size_t kMaxPhraseLexemes = 64;

using Result = std::expected<Value, SqlError>;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string type_of(const Value& v) { return v.data_type().to_string(); }

SqlError mismatch(std::string expected, const Value& found) {
  return SqlError::type_mismatch(std::move(expected), type_of(found));
}

bool any_null(std::span<const Value> args) {
  for (const Value& v : args) {
    if (v.is_null()) return true;
  }
  return false;
}

SqlError argument_count(std::string_view name, std::size_t wanted, std::size_t got) {
  return SqlError::invalid_value(std::string(name) + " requires " + std::to_string(wanted) + " argument(s), got " +
                                 std::to_string(got));
}

// The texts of the tokens that are not placeholders, with their positions.
std::expected<std::vector<Token>, SqlError> kept_tokens(std::uint8_t config, std::string_view text,
                                                        const CancelFlag* cancel) {
  ROZ_FTS_TRY(tokens, tokenize_to_tsvector(config, text, cancel));
  FtsPoll poll(cancel);
  std::vector<Token> kept;
  for (Token& token : tokens) {
    ROZ_FTS_CHECK(poll.step());
    if (!token.is_stop && !token.text.empty()) kept.push_back(std::move(token));
  }
  ROZ_FTS_CHECK(poll.check());
  return kept;
}

std::string_view constructor_name(TsFunctionKind kind) {
  switch (kind) {
    case TsFunctionKind::ToTsVector: return "to_tsvector";
    case TsFunctionKind::ToTsQuery: return "to_tsquery";
    case TsFunctionKind::PlainToTsQuery: return "plainto_tsquery";
    case TsFunctionKind::PhraseToTsQuery: return "phraseto_tsquery";
    case TsFunctionKind::WebSearchToTsQuery: return "websearch_to_tsquery";
  }
  return "";
}

Result call_constructor(TsFunctionKind kind, std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 1 && args.size() != 2) {
    return std::unexpected(SqlError::invalid_value(std::string(constructor_name(kind)) + " requires 1 or 2 arguments"));
  }
  if (any_null(args)) return Value::null();
  if (args.size() == 2 && args[0].kind() != ValueKind::Text) return std::unexpected(mismatch("TEXT (config)", args[0]));
  const Value& text = args.back();
  if (text.kind() != ValueKind::Text) return std::unexpected(mismatch("TEXT", text));
  std::uint8_t config = kTsConfigEnglish;
  if (args.size() == 2) {
    ROZ_FTS_TRY(resolved, resolve_ts_config(args[0].as_text()));
    config = resolved;
  }
  switch (kind) {
    case TsFunctionKind::ToTsVector: return to_tsvector(config, text.as_text(), cancel);
    case TsFunctionKind::ToTsQuery: return to_tsquery(config, text.as_text(), cancel);
    case TsFunctionKind::PlainToTsQuery: return plainto_tsquery(config, text.as_text(), cancel);
    case TsFunctionKind::PhraseToTsQuery: return phraseto_tsquery(config, text.as_text(), cancel);
    case TsFunctionKind::WebSearchToTsQuery: return websearch_to_tsquery(config, text.as_text(), cancel);
  }
  return Value::null();
}

Result strip(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 1) return std::unexpected(argument_count("strip", 1, args.size()));
  if (args[0].is_null()) return Value::null();
  if (args[0].kind() != ValueKind::TsVector) return std::unexpected(mismatch("TSVECTOR", args[0]));
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(iter, TsVectorIter::open(args[0].as_bytes()));
  TsVectorBuilder builder;
  while (true) {
    ROZ_FTS_CHECK(poll.step());
    ROZ_FTS_TRY(entry, iter.next());
    if (!entry) break;
    ROZ_FTS_CHECK(builder.add_lexeme(entry->lexeme));
  }
  ROZ_FTS_CHECK(poll.check());
  return tsvector_value(std::move(builder), cancel);
}

Result setweight(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 2 && args.size() != 3) return std::unexpected(argument_count("setweight", 2, args.size()));
  if (any_null(args)) return Value::null();
  if (args[0].kind() != ValueKind::TsVector) return std::unexpected(mismatch("TSVECTOR", args[0]));
  if (args[1].kind() != ValueKind::Text) return std::unexpected(mismatch("TEXT", args[1]));
  const std::string_view letter = args[1].as_text();
  const char upper = letter.size() == 1 ? ascii_upper_char(letter[0]) : '\0';
  if (upper < 'A' || upper > 'D') {
    const int shown = letter.empty() ? 0 : static_cast<unsigned char>(letter[0]);
    return std::unexpected(SqlError::invalid_value("unrecognized weight: " + std::to_string(shown)));
  }
  const auto weight = static_cast<std::uint8_t>(3 - (upper - 'A'));
  if (args.size() == 3) {
    if (args[2].kind() != ValueKind::Array) return std::unexpected(mismatch("TEXT[]", args[2]));
    return set_weight_for_lexemes(args[0].as_bytes(), weight, args[2].as_array(), cancel);
  }
  return set_weight_all(args[0].as_bytes(), weight, cancel);
}

Result numnode(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 1) return std::unexpected(argument_count("numnode", 1, args.size()));
  if (args[0].is_null()) return Value::null();
  if (args[0].kind() != ValueKind::TsQuery) return std::unexpected(mismatch("TSQUERY", args[0]));
  if (is_empty_tsquery(args[0].as_bytes())) return Value::integer(0);
  ROZ_FTS_TRY(tree, decode_tsquery_cancellable(args[0].as_bytes(), cancel));
  ROZ_FTS_TRY(count, count_query_nodes(*tree, cancel));
  return Value::integer(static_cast<std::int64_t>(count));
}

Result ts_lexize(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 2) return std::unexpected(SqlError::invalid_value("ts_lexize requires 2 arguments (config, word)"));
  if (any_null(args)) return Value::null();
  if (args[0].kind() != ValueKind::Text) return std::unexpected(mismatch("TEXT (config)", args[0]));
  ROZ_FTS_TRY(config, resolve_ts_config(args[0].as_text()));
  if (args[1].kind() != ValueKind::Text) return std::unexpected(mismatch("TEXT (word)", args[1]));
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  Value result = lexize_word(config, args[1].as_text());
  ROZ_FTS_CHECK(poll.check());
  return result;
}

Result ts_headline(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() < 2 || args.size() > 4) return std::unexpected(SqlError::invalid_value("ts_headline requires 2 to 4 arguments"));
  if (any_null(args)) return Value::null();
  std::uint8_t config = kTsConfigEnglish;
  std::size_t document = 0;
  if (args.size() >= 3) {
    if (args[0].kind() != ValueKind::Text) return std::unexpected(mismatch("TEXT (config)", args[0]));
    ROZ_FTS_TRY(resolved, resolve_ts_config(args[0].as_text()));
    config = resolved;
    document = 1;
  }
  const Value& text = args[document];
  const Value& query = args[document + 1];
  if (text.kind() != ValueKind::Text) return std::unexpected(SqlError::type_mismatch("TEXT", "non-text"));
  if (query.kind() != ValueKind::TsQuery) return std::unexpected(SqlError::type_mismatch("TSQUERY", "non-tsquery"));
  return build_headline(config, text.as_text(), query.as_bytes(), cancel);
}

Result ts_rank(std::span<const Value> args, bool cover_density, const CancelFlag* cancel) {
  const std::string_view name = cover_density ? "ts_rank_cd" : "ts_rank";
  if (args.size() != 2 && args.size() != 3) {
    return std::unexpected(SqlError::invalid_value(std::string(name) + " requires 2 or 3 arguments"));
  }
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  if (args[0].kind() != ValueKind::TsVector) return std::unexpected(mismatch("TSVECTOR", args[0]));
  if (args[1].kind() != ValueKind::TsQuery) return std::unexpected(mismatch("TSQUERY", args[1]));
  std::int64_t flags = 0;
  if (args.size() == 3) {
    if (args[2].is_null()) return Value::null();
    if (args[2].kind() != ValueKind::Integer) return std::unexpected(mismatch("INTEGER (norm)", args[2]));
    flags = args[2].as_integer();
  }
  if (cover_density) return rank_cover_density(args[0].as_bytes(), args[1].as_bytes(), flags, cancel);
  return rank_tsvector(args[0].as_bytes(), args[1].as_bytes(), flags, cancel);
}

// WEBSEARCH_TO_TSQUERY's scan: terms gather into groups that "or" closes.
// A word is split as document text is, so that a query matches its own
// text: "dog." is the lexeme dog, and a word the tokeniser cuts into several
// lexemes ("foo-bar") is the phrase of them, negated as a whole.
class WebSearch {
 public:
  WebSearch(std::uint8_t config, std::string_view text, const CancelFlag* cancel)
      : config_(config), text_(text), cancel_(cancel), poll_(cancel) {}

  Result run() {
    ROZ_FTS_CHECK(poll_.check());
    bool after_term = false;
    while (true) {
      ROZ_FTS_CHECK(skip_space());
      if (pos_ >= text_.size()) break;
      // Each "-" before a term negates it, spaces between them or not; a
      // "-" with no term after it is dropped.
      std::size_t negations = 0;
      while (pos_ < text_.size() && text_[pos_] == '-') {
        ++negations;
        ++pos_;
        ROZ_FTS_CHECK(skip_space());
      }
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '"') {
        const std::size_t start = ++pos_;
        const std::size_t close = text_.find('"', start);
        const std::size_t end = close == std::string_view::npos ? text_.size() : close;
        pos_ = close == std::string_view::npos ? text_.size() : close + 1;
        ROZ_FTS_CHECK(add_phrase(text_.substr(start, end - start), negations));
        after_term = true;
        continue;
      }
      const std::size_t start = pos_;
      while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
      const std::string_view word = text_.substr(start, pos_ - start);
      // "or" between a term and more text joins groups; anywhere else (first,
      // last, right after another "or", negated) it is a word.
      const bool is_or = word.size() == 2 && (word[0] | 0x20) == 'o' && (word[1] | 0x20) == 'r';
      if (is_or && negations == 0 && after_term && more_text()) {
        ROZ_FTS_CHECK(close_group());
        after_term = false;
        continue;
      }
      ROZ_FTS_CHECK(add_phrase(word, negations));
      after_term = true;
    }
    ROZ_FTS_CHECK(close_group());
    if (groups_.empty()) return empty_tsquery();
    ROZ_FTS_TRY(tree, reduce_query_nodes(std::move(groups_), make_or_node));
    ROZ_FTS_CHECK(poll_.check());
    return encode_tsquery(**tree, cancel_);
  }

 private:
  // Reads the flag whenever the scan enters a new block of 256 bytes.
  std::expected<void, SqlError> at_position() {
    if (cancel_ == nullptr || pos_ / 256 == block_) return {};
    block_ = pos_ / 256;
    return poll_.check();
  }

  std::expected<void, SqlError> skip_space() {
    ROZ_FTS_CHECK(at_position());
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return at_position();
  }

  bool more_text() const {
    for (std::size_t i = pos_; i < text_.size(); ++i) {
      if (!is_space(text_[i])) return true;
    }
    return false;
  }

  std::expected<void, SqlError> append(TsQueryTree term, std::size_t negations) {
    for (std::size_t i = 0; i < negations; ++i) term = TsQueryNode::negation(std::move(term));
    ROZ_FTS_CHECK(check_tsquery_limits(*term));
    group_.push_back(std::move(term));
    return {};
  }

  // A quoted phrase or a word.
  std::expected<void, SqlError> add_phrase(std::string_view phrase, std::size_t negations) {
    auto tree = phrase_query_tree(config_, phrase, cancel_);
    if (!tree) {
      // A phrase beyond the limits is dropped; cancellation is not.
      if (tree.error().is_interrupted()) return std::unexpected(std::move(tree.error()));
      return {};
    }
    // So is one of stop words or punctuation only.
    if (!*tree) return {};
    return append(std::move(*tree), negations);
  }

  std::expected<void, SqlError> close_group() {
    ROZ_FTS_TRY(joined, reduce_query_nodes(std::move(group_), make_and_node));
    group_.clear();
    if (joined) groups_.push_back(std::move(*joined));
    return {};
  }

  std::uint8_t config_;
  std::string_view text_;
  const CancelFlag* cancel_;
  FtsPoll poll_;
  std::size_t pos_ = 0;
  std::size_t block_ = 0;
  std::vector<TsQueryTree> group_;
  std::vector<TsQueryTree> groups_;
};

}  // namespace

Result to_tsvector(std::uint8_t config, std::string_view text, const CancelFlag* cancel) {
  ROZ_FTS_TRY(tokens, tokenize_to_tsvector(config, text, cancel));
  FtsPoll poll(cancel);
  TsVectorBuilder builder;
  for (const Token& token : tokens) {
    ROZ_FTS_CHECK(poll.step());
    if (token.is_stop) continue;
    ROZ_FTS_CHECK(builder.add_position(token.text, token.position, 0));
  }
  ROZ_FTS_CHECK(poll.check());
  return tsvector_value(std::move(builder), cancel);
}

Result to_tsquery(std::uint8_t config, std::string_view text, const CancelFlag* cancel) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return is_space(c); })) return empty_tsquery();
  ROZ_FTS_TRY(parsed, parse_tsquery(text, cancel));
  ROZ_FTS_TRY(normalized, normalize_tsquery(*parsed, config, cancel));
  return encode_tsquery(*normalized, cancel);
}

Result plainto_tsquery(std::uint8_t config, std::string_view text, const CancelFlag* cancel) {
  ROZ_FTS_TRY(tokens, kept_tokens(config, text, cancel));
  std::vector<std::string> lexemes;
  lexemes.reserve(tokens.size());
  for (Token& token : tokens) lexemes.push_back(std::move(token.text));
  if (lexemes.empty()) return empty_tsquery();
  ROZ_FTS_TRY(tree, build_lexeme_query(lexemes));
  return encode_tsquery(*tree, cancel);
}

std::expected<TsQueryTree, SqlError> phrase_query_tree(std::uint8_t config, std::string_view text,
                                                       const CancelFlag* cancel) {
  ROZ_FTS_TRY(tokens, kept_tokens(config, text, cancel));
  if (tokens.size() > kMaxPhraseLexemes) return std::unexpected(tsquery_complexity_limit());
  if (tokens.empty()) return TsQueryTree();
  TsQueryTree tree = TsQueryNode::lexeme(std::move(tokens[0].text));
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::uint16_t p = tokens[i].position;
    const std::uint16_t q = tokens[i - 1].position;
    const auto distance = static_cast<std::uint16_t>(p > q ? p - q : 1);
    tree = TsQueryNode::phrase(std::move(tree), TsQueryNode::lexeme(std::move(tokens[i].text)), distance);
  }
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  return tree;
}

Result phraseto_tsquery(std::uint8_t config, std::string_view text, const CancelFlag* cancel) {
  ROZ_FTS_TRY(tree, phrase_query_tree(config, text, cancel));
  if (!tree) return empty_tsquery();
  return encode_tsquery(*tree, cancel);
}

Result websearch_to_tsquery(std::uint8_t config, std::string_view text, const CancelFlag* cancel) {
  return WebSearch(config, text, cancel).run();
}

namespace {

enum class TsOther { Strip, Setweight, Numnode, Lexize, Headline, Rank, RankCd };

// The text-search functions besides the constructors.
std::optional<TsOther> ts_other_function(std::string_view upper_name) {
  static constexpr std::pair<std::string_view, TsOther> kNames[] = {
      {"STRIP", TsOther::Strip},         {"SETWEIGHT", TsOther::Setweight},   {"NUMNODE", TsOther::Numnode},
      {"TS_LEXIZE", TsOther::Lexize},    {"TS_HEADLINE", TsOther::Headline}, {"TS_RANK", TsOther::Rank},
      {"TS_RANK_CD", TsOther::RankCd},
  };
  for (const auto& [name, kind] : kNames) {
    if (name == upper_name) return kind;
  }
  return std::nullopt;
}

}  // namespace

bool is_text_search_function(std::string_view upper_name) {
  return ts_function_kind(upper_name).has_value() || ts_other_function(upper_name).has_value();
}

std::optional<Result> eval_text_search_function(std::string_view upper_name, std::span<const Value> args,
                                                const CancelFlag* cancel) {
  if (const std::optional<TsFunctionKind> kind = ts_function_kind(upper_name)) {
    return call_constructor(*kind, args, cancel);
  }
  const std::optional<TsOther> other = ts_other_function(upper_name);
  if (!other) return std::nullopt;
  switch (*other) {
    case TsOther::Strip: return strip(args, cancel);
    case TsOther::Setweight: return setweight(args, cancel);
    case TsOther::Numnode: return numnode(args, cancel);
    case TsOther::Lexize: return ts_lexize(args, cancel);
    case TsOther::Headline: return ts_headline(args, cancel);
    case TsOther::Rank: return ts_rank(args, false, cancel);
    case TsOther::RankCd: return ts_rank(args, true, cancel);
  }
  return std::nullopt;
}

Result eval_text_search_match(const Value& left, const Value& right, const CancelFlag* cancel) {
  if (left.is_null() || right.is_null()) return Value::null();
  const ValueKind l = left.kind();
  const ValueKind r = right.kind();
  if (l == ValueKind::TsQuery && r == ValueKind::TsVector) return match_tsquery(right.as_bytes(), left.as_bytes(), cancel);
  const bool left_ok = l == ValueKind::TsVector || l == ValueKind::Text;
  const bool right_ok = r == ValueKind::TsQuery || r == ValueKind::Text;
  if (!left_ok || !right_ok) {
    return std::unexpected(
        SqlError::type_mismatch("JSONB @@ text, tsvector @@ tsquery", type_of(left) + " @@ " + type_of(right)));
  }
  Value vector = left;
  if (l == ValueKind::Text) {
    ROZ_FTS_TRY(converted, to_tsvector(kTsConfigEnglish, left.as_text(), cancel));
    vector = std::move(converted);
  }
  Value query = right;
  if (r == ValueKind::Text) {
    ROZ_FTS_TRY(converted, plainto_tsquery(kTsConfigEnglish, right.as_text(), cancel));
    query = std::move(converted);
  }
  return match_tsquery(vector.as_bytes(), query.as_bytes(), cancel);
}

}  // namespace roz::sql::fts
