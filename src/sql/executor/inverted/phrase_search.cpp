#include "sql/executor/inverted/phrase_search.h"

#include <algorithm>

#include "platform/fatal.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/fts/inverted_entries.h"

namespace roz::sql {

namespace {

using Words = std::span<const std::uint16_t>;
using fts::TsQueryNode;
using fts::TsQueryOp;

constexpr std::uint16_t kPositionBits = 0x3FFF;

std::uint16_t phrase_target(std::uint16_t left_word, std::uint32_t distance) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(0xFFFF, (left_word & kPositionBits) + distance));
}

std::expected<void, SqlError> poll_step(const json::CancelFlag* token, std::uint64_t& steps) {
  if (token != nullptr && (steps & 0xFF) == 0) ROZ_EX_CHECK(check_cancel(token));
  ++steps;
  return {};
}

void collect_leaves(const TsQueryNode& node, std::vector<std::string>& out) {
  if (node.op == TsQueryOp::Phrase) {
    collect_leaves(*node.left, out);
    collect_leaves(*node.right, out);
    return;
  }
  out.push_back(node.text);
}

std::vector<std::uint8_t> prefix_of(std::string_view lexeme) {
  return fts::posting_prefix(std::span(reinterpret_cast<const std::uint8_t*>(lexeme.data()), lexeme.size()));
}

// Position words as a value stores them: little-endian, a trailing odd
// byte ignored.
struct StoredWords {
  std::span<const std::uint8_t> bytes;
  std::size_t size() const { return bytes.size() / 2; }
  std::uint16_t operator[](std::size_t i) const {
    return static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
};

// Walks two ascending word lists in step, calling `on_hit(word)` for every
// right word that stands exactly `distance` after a left word; true when
// `on_hit` asked to stop.
template <class LeftWords, class RightWords, class OnHit>
std::expected<bool, SqlError> merge_at_distance(const LeftWords& left, const RightWords& right, std::uint32_t distance,
                                                const json::CancelFlag* token, std::uint64_t& steps, OnHit&& on_hit) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    ROZ_EX_CHECK(poll_step(token, steps));
    const std::uint16_t target = phrase_target(left[i], distance);
    const std::uint16_t r = right[j] & kPositionBits;
    if (r == target) {
      if (on_hit(right[j])) return true;
      ++j;
    } else if (r < target) {
      ++j;
    } else {
      ++i;
    }
  }
  return false;
}

// Whether some right word stands exactly `distance` after some left word.
template <class LeftWords, class RightWords>
std::expected<bool, SqlError> pair_matches(const LeftWords& left, const RightWords& right, std::uint32_t distance,
                                           const json::CancelFlag* token, std::uint64_t& steps) {
  return merge_at_distance(left, right, distance, token, steps, [](std::uint16_t) { return true; });
}

using Found = std::optional<PostingKeys>;

std::expected<Found, SqlError> search_integer_keys(txn::ReadTxn& txn, std::string_view index,
                                                   std::span<const std::string> lexemes, const PhraseTree& tree,
                                                   const json::CancelFlag* token) {
  std::vector<std::vector<std::uint8_t>> prefixes;
  prefixes.reserve(lexemes.size());
  for (const std::string& lexeme : lexemes) prefixes.push_back(prefix_of(lexeme));
  ROZ_EX_TRY(opened, open_posting_cursors(txn, index, prefixes));
  if (!opened) return Found();
  std::vector<PostingCursor>& cursors = *opened;
  std::vector<std::vector<std::uint16_t>> words(lexemes.size());
  std::vector<Words> per_document(lexemes.size());
  std::vector<std::span<const std::uint8_t>> stored(lexemes.size());
  std::vector<std::uint16_t> ends;
  std::uint64_t steps = 0;
  PostingKeys keys;
  const bool pair = !tree.is_leaf() && tree.left().is_leaf() && tree.right().is_leaf();
  // Positions are read only for the keys every lexeme holds.
  auto on_match = [&](std::int64_t key) -> std::expected<void, SqlError> {
    if (!tree.is_leaf()) {
      // The leapfrog reorders the cursors; each knows the lexeme it reads.
      bool matched = false;
      if (pair) {
        // Two lexemes are matched on their stored words in place.
        for (PostingCursor& cursor : cursors) {
          ROZ_EX_TRY(value, cursor.stored_words());
          stored[cursor.ordinal()] = value;
        }
        ROZ_EX_TRY(m, pair_matches(StoredWords{stored[tree.left().lexeme()]}, StoredWords{stored[tree.right().lexeme()]},
                                   tree.distance(), token, steps));
        matched = m;
      } else {
        for (PostingCursor& cursor : cursors) {
          std::vector<std::uint16_t>& out = words[cursor.ordinal()];
          out.clear();
          ROZ_EX_CHECK(cursor.append_words(out));
        }
        for (std::size_t l = 0; l < lexemes.size(); ++l) per_document[l] = words[l];
        ROZ_EX_CHECK(tree.match_positions(per_document, ends, token, steps));
        matched = !ends.empty();
      }
      if (!matched) return {};
    }
    keys.integers.push_back(key);
    return {};
  };
  ROZ_EX_CHECK(leapfrog_postings(cursors, on_match));
  return Found(std::move(keys));
}

struct Candidate {
  KeyBytes key;
  std::vector<Words> positions;
};

std::expected<Found, SqlError> search_byte_keys(txn::ReadTxn& txn, std::string_view index,
                                                std::span<const std::string> lexemes, const PhraseTree& tree,
                                                const json::CancelFlag* token) {
  std::vector<std::vector<KeyPositions>> lists(lexemes.size());
  for (std::size_t i = 0; i < lexemes.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    ROZ_EX_CHECK(read_postings_with_positions(txn, index, prefix_of(lexemes[i]), lists[i]));
    if (lists[i].empty()) return Found();
  }
  ROZ_EX_TRY(order, cancellable_permutation_sort(
                        lists.size(), [&](std::uint64_t a, std::uint64_t b) { return lists[a].size() < lists[b].size(); },
                        token));
  if (token != nullptr) {
    for (std::size_t i = 0; i < order.size(); ++i) ROZ_EX_CHECK(check_cancel_at(token, i));
    ROZ_EX_CHECK(check_cancel(token));
  }
  // The lists stay in place; the order is read through `order`.
  std::vector<Candidate> candidates;
  const std::size_t first = order.front();
  const std::size_t first_lexeme = lexeme_index(lexemes, lexemes[first]);
  candidates.reserve(lists[first].size());
  for (const KeyPositions& entry : lists[first]) {
    Candidate c{entry.key, std::vector<Words>(lexemes.size())};
    c.positions[first_lexeme] = entry.positions;
    candidates.push_back(std::move(c));
  }
  std::uint64_t steps = 0;
  for (std::size_t n = 1; n < order.size() && !candidates.empty(); ++n) {
    const std::vector<KeyPositions>& list = lists[order[n]];
    const std::size_t lexeme = lexeme_index(lexemes, lexemes[order[n]]);
    std::vector<Candidate> kept;
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < candidates.size() && b < list.size()) {
      ROZ_EX_CHECK(poll_step(token, steps));
      if (candidates[a].key < list[b].key) {
        ++a;
      } else if (list[b].key < candidates[a].key) {
        ++b;
      } else {
        candidates[a].positions[lexeme] = list[b].positions;
        kept.push_back(std::move(candidates[a]));
        ++a;
        ++b;
      }
    }
    candidates = std::move(kept);
  }
  PostingKeys keys;
  std::vector<std::uint16_t> ends;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    if (!tree.is_leaf()) {
      ROZ_EX_CHECK(tree.match_positions(candidates[i].positions, ends, token, steps));
      if (ends.empty()) continue;
    }
    keys.bytes.push_back(std::move(candidates[i].key));
  }
  return Found(std::move(keys));
}

}  // namespace

bool is_pure_phrase(const TsQueryNode& node) {
  switch (node.op) {
    case TsQueryOp::Lexeme: return !node.prefix && node.weights == 0;
    case TsQueryOp::Phrase: return is_pure_phrase(*node.left) && is_pure_phrase(*node.right);
    default: return false;
  }
}

std::vector<std::string> collect_phrase_lexemes(const TsQueryNode& chain) {
  std::vector<std::string> out;
  collect_leaves(chain, out);
  return out;
}

std::size_t lexeme_index(std::span<const std::string> lexemes, std::string_view text) {
  return static_cast<std::size_t>(std::find(lexemes.begin(), lexemes.end(), text) - lexemes.begin());
}

PhraseTree PhraseTree::build(const TsQueryNode& chain, std::span<const std::string> lexemes) {
  PhraseTree tree;
  if (chain.op == TsQueryOp::Phrase) {
    tree.distance_ = chain.distance;
    tree.left_ = std::make_unique<PhraseTree>(build(*chain.left, lexemes));
    tree.right_ = std::make_unique<PhraseTree>(build(*chain.right, lexemes));
    tree.width_ = std::min<std::uint32_t>(tree.left_->width_ + tree.distance_ + tree.right_->width_, 0xFFFF);
    return tree;
  }
  tree.lexeme_ = lexeme_index(lexemes, chain.text);
  platform::check(chain.op == TsQueryOp::Lexeme && tree.lexeme_ < lexemes.size(),
                  "PhraseTree::build: a phrase chain over its own lexemes");
  return tree;
}

std::expected<void, SqlError> PhraseTree::match_positions(std::span<const Words> positions,
                                                          std::vector<std::uint16_t>& out,
                                                          const json::CancelFlag* token, std::uint64_t& steps) const {
  out.clear();
  if (is_leaf()) {
    const Words words = positions[lexeme_];
    if (token == nullptr) {
      out.assign(words.begin(), words.end());
      return {};
    }
    for (std::size_t done = 0; done < words.size();) {
      ROZ_EX_CHECK(check_cancel(token));
      const std::size_t chunk = std::min<std::size_t>(256, words.size() - done);
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(done),
                 words.begin() + static_cast<std::ptrdiff_t>(done + chunk));
      steps += chunk;
      done += chunk;
    }
    return {};
  }
  std::vector<std::uint16_t> left;
  std::vector<std::uint16_t> right;
  ROZ_EX_CHECK(left_->match_positions(positions, left, token, steps));
  ROZ_EX_CHECK(right_->match_positions(positions, right, token, steps));
  ROZ_EX_CHECK(merge_at_distance(left, right, distance_ + right_->width_, token, steps, [&out](std::uint16_t word) {
    if (out.empty() || out.back() != word) out.push_back(word);
    return false;
  }));
  return {};
}

std::expected<bool, SqlError> phrase_pair_matches(Words left, Words right, std::uint32_t distance,
                                                  const json::CancelFlag* token, std::uint64_t& steps) {
  return pair_matches(left, right, distance, token, steps);
}


std::expected<std::optional<PostingKeys>, SqlError> phrase_search(txn::ReadTxn& txn, std::string_view index,
                                                                  const TsQueryNode& chain, PostingKeyKind kind) {
  const json::CancelFlag* token = flag_of_token(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(token));
  const std::vector<std::string> lexemes = collect_phrase_lexemes(chain);
  const PhraseTree tree = PhraseTree::build(chain, lexemes);
  if (kind == PostingKeyKind::Integer) return search_integer_keys(txn, index, lexemes, tree, token);
  return search_byte_keys(txn, index, lexemes, tree, token);
}

}  // namespace roz::sql
