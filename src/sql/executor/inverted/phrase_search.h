// Phrase matching over posting positions: the rows of a full-text index
// whose lexemes stand at the distances a phrase chain asks for, found from
// the positions the index stores, without reading table rows.
//
// A phrase chain is a tsquery made only of Phrase nodes over lexemes with
// neither a weight restriction nor a prefix flag (`is_pure_phrase`); a <N> b
// holds where b stands exactly N positions after a, (a <-> b) <-> c where c
// stands one after such a b, and a <-> (b <-> c) where such a b stands one
// after a: a right operand is measured from its first lexeme. Only the
// 14-bit positions are compared; the weight bits travel along.
//
// The chain's leaves, left to right with repeats, form the lexeme list; each
// entry's posting list is read once (a lexeme used twice is read twice), and
// a lexeme without entries ends the search at once: no row can match. For
// INTEGER keys the rarest lexeme drives: every other list is walked forward
// to each of its keys, and a key all lists hold is tested on its positions
// (a two-lexeme phrase by one merge of the two position slices). For other
// keys the lists are merged from the shortest into candidates, which are
// then tested. Matching keys come out ascending. The token is polled before
// every 256th lexeme, key, candidate and merge or comparison step.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/inverted/posting_lists.h"
#include "sql/fts/tsquery.h"
#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"

namespace roz::sql {

// A Phrase whose children are pure phrases, or a lexeme without weights and
// prefix.
bool is_pure_phrase(const fts::TsQueryNode& node);

// The leaves' texts, left to right, repeats included.
std::vector<std::string> collect_phrase_lexemes(const fts::TsQueryNode& chain);

// The first entry of `lexemes` equal to `text`.
std::size_t lexeme_index(std::span<const std::string> lexemes, std::string_view text);

// A pure phrase chain over indexes into its lexeme list.
class PhraseTree {
 public:
  // `chain` is pure and its leaves are in `lexemes`.
  static PhraseTree build(const fts::TsQueryNode& chain, std::span<const std::string> lexemes);

  bool is_leaf() const { return left_ == nullptr; }
  std::size_t lexeme() const { return lexeme_; }
  std::uint16_t distance() const { return distance_; }
  const PhraseTree& left() const { return *left_; }
  const PhraseTree& right() const { return *right_; }

  // The end positions of the phrase in one document, ascending and without
  // repeats, given the document's words for each lexeme index; empty when
  // the phrase does not occur. `steps` counts over the whole query.
  std::expected<void, SqlError> match_positions(std::span<const std::span<const std::uint16_t>> positions,
                                                std::vector<std::uint16_t>& out, const json::CancelFlag* token,
                                                std::uint64_t& steps) const;

 private:
  std::size_t lexeme_ = 0;
  std::uint16_t distance_ = 0;
  std::uint32_t width_ = 0;  // positions from the first lexeme to the last
  std::unique_ptr<PhraseTree> left_;
  std::unique_ptr<PhraseTree> right_;
};

// Whether some right word stands exactly `distance` after some left word.
std::expected<bool, SqlError> phrase_pair_matches(std::span<const std::uint16_t> left,
                                                  std::span<const std::uint16_t> right, std::uint32_t distance,
                                                  const json::CancelFlag* token, std::uint64_t& steps);

// The keys of the rows the chain matches; none when a lexeme has no entries.
std::expected<std::optional<PostingKeys>, SqlError> phrase_search(txn::ReadTxn& txn, std::string_view index,
                                                                  const fts::TsQueryNode& chain, PostingKeyKind kind);

}  // namespace roz::sql
