#include "sql/fts/query_matching.h"

#include <algorithm>

#include "sql/fts/cancellable_sort.h"
#include "sql/fts/fts_errors.h"

namespace roz::sql::fts {

TsVectorEntries::const_iterator lower_bound_of(const TsVectorEntries& entries, std::string_view text) {
  return std::lower_bound(entries.begin(), entries.end(), text,
                          [](const OwnedTsVectorEntry& e, std::string_view t) { return std::string_view(e.lexeme) < t; });
}

bool weight_accepted(std::uint8_t weights, std::uint16_t word) {
  return weights == 0 || ((weights >> weight_of(word)) & 1) != 0;
}

namespace {

bool starts_with(std::string_view lexeme, std::string_view text) { return lexeme.starts_with(text); }

// Sort key of a position word: the position, then the weight.
std::uint32_t word_key(std::uint16_t word) { return (static_cast<std::uint32_t>(position_of(word)) << 2) | weight_of(word); }

// The target position of a left word at a distance, beyond any stored one
// when it does not fit in 16 bits.
std::uint32_t target_of(std::uint16_t left_word, std::uint32_t distance) {
  return std::min<std::uint32_t>(position_of(left_word) + distance, 65535);
}

}  // namespace

std::expected<Value, SqlError> match_tsquery(std::span<const std::uint8_t> tsvector,
                                             std::span<const std::uint8_t> tsquery, const CancelFlag* cancel) {
  FtsPoll start(cancel);
  ROZ_FTS_CHECK(start.check());
  if (is_empty_tsquery(tsquery)) return Value::boolean(false);
  ROZ_FTS_TRY(tree, decode_tsquery_cancellable(tsquery, cancel));
  ROZ_FTS_TRY(document, decode_tsvector_entries(tsvector, cancel));
  FtsPoll poll(cancel);
  ROZ_FTS_TRY(result, eval_tsquery_node(*tree, document.entries, document.position_overflow, poll));
  ROZ_FTS_CHECK(poll.check());
  return Value::boolean(result);
}

std::expected<bool, SqlError> eval_tsquery_node(const TsQueryNode& node, const TsVectorEntries& entries,
                                                bool position_overflow, FtsPoll& poll) {
  ROZ_FTS_CHECK(poll.step());
  switch (node.op) {
    case TsQueryOp::And: {
      ROZ_FTS_TRY(left, eval_tsquery_node(*node.left, entries, position_overflow, poll));
      if (!left) return false;
      return eval_tsquery_node(*node.right, entries, position_overflow, poll);
    }
    case TsQueryOp::Or: {
      ROZ_FTS_TRY(left, eval_tsquery_node(*node.left, entries, position_overflow, poll));
      if (left) return true;
      return eval_tsquery_node(*node.right, entries, position_overflow, poll);
    }
    case TsQueryOp::Not: {
      ROZ_FTS_TRY(operand, eval_tsquery_node(*node.left, entries, position_overflow, poll));
      return !operand;
    }
    case TsQueryOp::Phrase: {
      if (position_overflow) return std::unexpected(phrase_position_overflow());
      ROZ_FTS_TRY(left, collect_phrase_positions(*node.left, entries, poll));
      ROZ_FTS_TRY(right, collect_phrase_positions(*node.right, entries, poll));
      return phrase_positions_match(left, right, phrase_reach(node), poll);
    }
    case TsQueryOp::Lexeme: return match_lexeme(entries, node.text, node.prefix, node.weights, poll);
  }
  return false;
}

std::expected<bool, SqlError> match_lexeme(const TsVectorEntries& entries, std::string_view text, bool prefix,
                                           std::uint8_t weights, FtsPoll& poll) {
  auto first = lower_bound_of(entries, text);
  if (first == entries.end()) return false;
  if (!prefix && first->lexeme != text) return false;
  if (weights == 0) {
    ROZ_FTS_CHECK(poll.step());
    return prefix ? starts_with(first->lexeme, text) : true;
  }
  const auto last = prefix ? entries.end() : first + 1;
  for (auto it = first; it != last; ++it) {
    ROZ_FTS_CHECK(poll.step());
    if (prefix && !starts_with(it->lexeme, text)) return false;
    // A lexeme without positions satisfies any weight restriction.
    if (it->positions.empty()) return true;
    for (std::uint16_t word : it->positions) {
      ROZ_FTS_CHECK(poll.step());
      if (weight_accepted(weights, word)) return true;
    }
  }
  return false;
}

std::expected<std::vector<std::uint16_t>, SqlError> collect_phrase_positions(const TsQueryNode& node,
                                                                             const TsVectorEntries& entries,
                                                                             FtsPoll& poll) {
  ROZ_FTS_CHECK(poll.step());
  switch (node.op) {
    case TsQueryOp::Lexeme: return lexeme_positions(entries, node.text, node.weights, node.prefix, poll);
    case TsQueryOp::Phrase: {
      ROZ_FTS_TRY(left, collect_phrase_positions(*node.left, entries, poll));
      ROZ_FTS_TRY(right, collect_phrase_positions(*node.right, entries, poll));
      std::vector<std::uint16_t> out;
      std::size_t k = 0, j = 0;
      const std::uint32_t reach = phrase_reach(node);
      while (k < left.size() && j < right.size()) {
        ROZ_FTS_CHECK(poll.step());
        const std::uint32_t target = target_of(left[k], reach);
        const std::uint32_t r = position_of(right[j]);
        if (r == target) {
          if (out.empty() || out.back() != right[j]) out.push_back(right[j]);
          ++j;
        } else if (r > target) {
          ++k;
        } else {
          ++j;
        }
      }
      return out;
    }
    case TsQueryOp::And:
    case TsQueryOp::Or:
    case TsQueryOp::Not: break;
  }
  return std::unexpected(operator_inside_phrase());
}

std::expected<std::vector<std::uint16_t>, SqlError> lexeme_positions(const TsVectorEntries& entries,
                                                                     std::string_view text, std::uint8_t weights,
                                                                     bool prefix, FtsPoll& poll) {
  std::vector<std::uint16_t> out;
  auto first = lower_bound_of(entries, text);
  const auto take = [&](const OwnedTsVectorEntry& entry) -> std::expected<void, SqlError> {
    for (std::uint16_t word : entry.positions) {
      if (weights != 0) ROZ_FTS_CHECK(poll.step());
      if (weight_accepted(weights, word)) out.push_back(word);
    }
    return {};
  };
  if (!prefix) {
    if (first != entries.end() && first->lexeme == text) ROZ_FTS_CHECK(take(*first));
    return out;
  }
  for (auto it = first; it != entries.end(); ++it) {
    ROZ_FTS_CHECK(poll.step());
    if (!starts_with(it->lexeme, text)) break;
    ROZ_FTS_CHECK(take(*it));
  }
  ROZ_FTS_CHECK(cancellable_sort(out, [](std::uint16_t a, std::uint16_t b) { return word_key(a) < word_key(b); },
                                 poll.flag()));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::uint32_t phrase_width(const TsQueryNode& node) {
  if (node.op != TsQueryOp::Phrase) return 0;
  return std::min<std::uint32_t>(phrase_width(*node.left) + node.distance + phrase_width(*node.right), 65535);
}

std::uint32_t phrase_reach(const TsQueryNode& phrase) {
  return std::min<std::uint32_t>(phrase.distance + phrase_width(*phrase.right), 65535);
}

std::expected<bool, SqlError> phrase_positions_match(std::span<const std::uint16_t> left,
                                                     std::span<const std::uint16_t> right, std::uint32_t distance,
                                                     FtsPoll& poll) {
  std::size_t k = 0, j = 0;
  while (k < left.size() && j < right.size()) {
    ROZ_FTS_CHECK(poll.step());
    const std::uint32_t target = target_of(left[k], distance);
    const std::uint32_t r = position_of(right[j]);
    if (r == target) return true;
    if (r > target) {
      ++k;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace roz::sql::fts
