#include "sql/fts/ranking.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sql/fts/cancellable_sort.h"
#include "sql/fts/query_matching.h"

namespace roz::sql::fts {

namespace {

constexpr double kWeights[4] = {0.1, 0.2, 0.4, 1.0};  // by weight class D, C, B, A

double weight_value(std::uint16_t word) { return kWeights[weight_of(word)]; }

struct Ranked {
  DecodedTsVector document;
  TsQueryTree query;
};

std::expected<Ranked, SqlError> decode_both(std::span<const std::uint8_t> tsvector,
                                            std::span<const std::uint8_t> tsquery, const CancelFlag* cancel) {
  ROZ_FTS_TRY(document, decode_tsvector_entries(tsvector, cancel));
  ROZ_FTS_TRY(query, decode_tsquery_cancellable(tsquery, cancel));
  return Ranked{std::move(document), std::move(query)};
}

// The empty query ranks every document 0; the document is still read, so a
// damaged one is reported.
std::expected<Value, SqlError> empty_query_rank(std::span<const std::uint8_t> tsvector, const CancelFlag* cancel) {
  ROZ_FTS_TRY(document, decode_tsvector_entries(tsvector, cancel));
  (void)document;
  return Value::real(0);
}

std::expected<double, SqlError> sum_weights(std::span<const std::uint16_t> words, FtsPoll& poll) {
  double sum = 0;
  for (std::uint16_t word : words) {
    ROZ_FTS_CHECK(poll.step());
    sum += weight_value(word);
  }
  return sum;
}

std::expected<void, SqlError> add_rank(const TsQueryNode& node, bool positive, const TsVectorEntries& entries,
                                       FtsPoll& poll, double& score) {
  ROZ_FTS_CHECK(poll.step());
  switch (node.op) {
    case TsQueryOp::Not: return add_rank(*node.left, !positive, entries, poll, score);
    case TsQueryOp::And:
    case TsQueryOp::Or:
    case TsQueryOp::Phrase:
      ROZ_FTS_CHECK(add_rank(*node.left, positive, entries, poll, score));
      return add_rank(*node.right, positive, entries, poll, score);
    case TsQueryOp::Lexeme: {
      if (!positive) return {};
      ROZ_FTS_TRY(words, lexeme_positions(entries, node.text, node.weights, node.prefix, poll));
      if (words.empty()) return {};
      ROZ_FTS_TRY(sum, sum_weights(words, poll));
      score += sum * (1 + std::log1p(static_cast<double>(words.size())));
      return {};
    }
  }
  return {};
}

std::expected<double, SqlError> normalize_score(double score, const TsVectorEntries& entries, std::int64_t flags,
                                                FtsPoll& poll) {
  const auto bits = static_cast<std::uint8_t>(flags);
  std::uint64_t length = 0;
  for (const OwnedTsVectorEntry& entry : entries) {
    ROZ_FTS_CHECK(poll.step());
    length += entry.positions.size();
  }
  const auto d = static_cast<double>(length);
  const auto u = static_cast<double>(entries.size());
  if ((bits & 1) && length > 1) score /= 1 + std::log(d);
  if ((bits & 2) && length > 0) score /= d;
  if ((bits & 8) && !entries.empty()) score /= u;
  if ((bits & 16) && entries.size() > 1) score /= 1 + std::log(u);
  if (bits & 32) score /= 1 + score;
  return score;
}

// Cover density. The document is seen as its occurrences of the query's
// lexemes (every lexeme node, also under a Not): one item per stored word
// that some node accepts, ordered by position, then weight, then lexeme. A
// cover is a run of items that satisfies the query, found from a start item
// by taking the first end that does, then the last beginning before that end
// that still does; the next search starts after that beginning. Within a
// run a lexeme node is present when one of its items is, and a phrase holds
// where its lexemes stand at its distances among the run's items.
struct CoverItem {
  std::uint16_t position;
  std::uint8_t weight;
  std::size_t entry;
  std::vector<std::size_t> nodes;  // the lexeme nodes that accept it
};

struct CoverQuery {
  const TsQueryNode* root;
  std::vector<const TsQueryNode*> lexemes;  // depth first, left before right
};

void collect_lexemes(const TsQueryNode& node, CoverQuery& q) {
  if (node.op == TsQueryOp::Lexeme) {
    q.lexemes.push_back(&node);
    return;
  }
  collect_lexemes(*node.left, q);
  if (node.right) collect_lexemes(*node.right, q);
}

class CoverWindow {
 public:
  CoverWindow(const CoverQuery& q, const std::vector<CoverItem>& items)
      : q_(q), items_(items), counts_(q.lexemes.size(), 0) {}

  void clear() { std::fill(counts_.begin(), counts_.end(), 0); }
  void add(std::size_t i) {
    for (std::size_t n : items_[i].nodes) ++counts_[n];
  }
  // Whether items [begin, end] satisfy the query; `add` has been called for
  // exactly those.
  bool satisfied(std::size_t begin, std::size_t end) {
    begin_ = begin;
    end_ = end;
    return holds(*q_.root);
  }

 private:
  std::size_t index_of(const TsQueryNode* node) const {
    return static_cast<std::size_t>(std::find(q_.lexemes.begin(), q_.lexemes.end(), node) - q_.lexemes.begin());
  }

  bool holds(const TsQueryNode& node) {
    switch (node.op) {
      case TsQueryOp::Lexeme: return counts_[index_of(&node)] > 0;
      case TsQueryOp::And: return holds(*node.left) && holds(*node.right);
      case TsQueryOp::Or: return holds(*node.left) || holds(*node.right);
      case TsQueryOp::Not: return !holds(*node.left);
      case TsQueryOp::Phrase: {
        // A phrase over And, Or or Not has no positions of its own; it is
        // read as the And of its operands.
        std::vector<std::uint16_t> ends;
        if (!phrase_ends(node, ends)) return holds(*node.left) && holds(*node.right);
        return !ends.empty();
      }
    }
    return false;
  }

  // The positions where the phrase's last lexeme stands with the rest of the
  // phrase before it, among the run's items; false when an operand is no
  // lexeme or phrase.
  bool phrase_ends(const TsQueryNode& node, std::vector<std::uint16_t>& out) {
    out.clear();
    if (node.op == TsQueryOp::Lexeme) {
      const std::size_t n = index_of(&node);
      for (std::size_t i = begin_; i <= end_; ++i) {
        const CoverItem& item = items_[i];
        if (std::find(item.nodes.begin(), item.nodes.end(), n) == item.nodes.end()) continue;
        if (out.empty() || out.back() != item.position) out.push_back(item.position);
      }
      return true;
    }
    if (node.op != TsQueryOp::Phrase) return false;
    std::vector<std::uint16_t> left, right;
    if (!phrase_ends(*node.left, left) || !phrase_ends(*node.right, right)) return false;
    const std::uint32_t reach = phrase_reach(node);
    for (std::uint16_t p : right) {
      if (p < reach) continue;
      if (std::binary_search(left.begin(), left.end(), static_cast<std::uint16_t>(p - reach))) out.push_back(p);
    }
    return true;
  }

  const CoverQuery& q_;
  const std::vector<CoverItem>& items_;
  std::vector<std::uint32_t> counts_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::expected<std::vector<CoverItem>, SqlError> cover_items(const CoverQuery& q, const TsVectorEntries& entries,
                                                            FtsPoll& poll) {
  std::vector<CoverItem> items;
  std::map<std::pair<std::size_t, std::uint16_t>, std::size_t> at;  // (entry, word) -> item
  for (std::size_t n = 0; n < q.lexemes.size(); ++n) {
    const TsQueryNode& lexeme = *q.lexemes[n];
    for (auto it = lower_bound_of(entries, lexeme.text); it != entries.end(); ++it) {
      ROZ_FTS_CHECK(poll.step());
      const bool matches = lexeme.prefix ? std::string_view(it->lexeme).starts_with(lexeme.text) : it->lexeme == lexeme.text;
      if (!matches) break;
      const auto entry = static_cast<std::size_t>(it - entries.begin());
      for (std::uint16_t word : it->positions) {
        ROZ_FTS_CHECK(poll.step());
        if (!weight_accepted(lexeme.weights, word)) continue;
        auto [slot, added] = at.try_emplace({entry, word}, items.size());
        if (added) items.push_back({position_of(word), weight_of(word), entry, {}});
        std::vector<std::size_t>& nodes = items[slot->second].nodes;
        if (nodes.empty() || nodes.back() != n) nodes.push_back(n);
      }
      if (!lexeme.prefix) break;
    }
  }
  ROZ_FTS_CHECK(cancellable_sort(
      items,
      [](const CoverItem& a, const CoverItem& b) {
        if (a.position != b.position) return a.position < b.position;
        if (a.weight != b.weight) return a.weight < b.weight;
        return a.entry < b.entry;
      },
      poll.flag()));
  return items;
}

}  // namespace

std::expected<Value, SqlError> rank_tsvector(std::span<const std::uint8_t> tsvector,
                                             std::span<const std::uint8_t> tsquery, std::int64_t flags,
                                             const CancelFlag* cancel) {
  if (is_empty_tsquery(tsquery)) return empty_query_rank(tsvector, cancel);
  ROZ_FTS_TRY(ranked, decode_both(tsvector, tsquery, cancel));
  FtsPoll poll(cancel);
  double score = 0;
  ROZ_FTS_CHECK(add_rank(*ranked.query, true, ranked.document.entries, poll, score));
  ROZ_FTS_TRY(normalized, normalize_score(score, ranked.document.entries, flags, poll));
  ROZ_FTS_CHECK(poll.check());
  return Value::real(normalized);
}

std::expected<Value, SqlError> rank_cover_density(std::span<const std::uint8_t> tsvector,
                                                  std::span<const std::uint8_t> tsquery, std::int64_t flags,
                                                  const CancelFlag* cancel) {
  if (is_empty_tsquery(tsquery)) return empty_query_rank(tsvector, cancel);
  ROZ_FTS_TRY(ranked, decode_both(tsvector, tsquery, cancel));
  FtsPoll poll(cancel);
  const TsVectorEntries& entries = ranked.document.entries;
  CoverQuery q{ranked.query.get(), {}};
  collect_lexemes(*q.root, q);
  ROZ_FTS_TRY(items, cover_items(q, entries, poll));
  if (items.empty()) return Value::real(0);

  CoverWindow window(q, items);
  double score = 0;
  double distance_sum = 0;  // over neighbouring covers, 1 / the distance of their centres
  double previous_centre = 0;
  std::uint64_t covers = 0;
  for (std::size_t start = 0; start < items.size();) {
    window.clear();
    std::optional<std::size_t> end;
    for (std::size_t e = start; e < items.size(); ++e) {
      ROZ_FTS_CHECK(poll.step());
      window.add(e);
      if (window.satisfied(start, e)) {
        end = e;
        break;
      }
    }
    if (!end) break;
    window.clear();
    std::size_t begin = *end;
    for (std::size_t b = *end + 1; b-- > start;) {
      ROZ_FTS_CHECK(poll.step());
      window.add(b);
      if (window.satisfied(b, *end)) {
        begin = b;
        break;
      }
    }
    // The cover's items weigh by the harmonic mean of their weights; the
    // words between them that are no items are noise. Positions stuck at
    // the last one can make the items more than the positions they span:
    // half the items then count as noise.
    const std::size_t held = *end - begin + 1;
    double inverse_weights = 0;
    for (std::size_t i = begin; i <= *end; ++i) inverse_weights += 1.0 / kWeights[items[i].weight];
    const std::int64_t span = std::int64_t{items[*end].position} - items[begin].position;
    std::int64_t noise = span - static_cast<std::int64_t>(*end - begin);
    if (noise < 0) noise = static_cast<std::int64_t>((*end - begin) / 2);
    score += (static_cast<double>(held) / inverse_weights) / static_cast<double>(1 + noise);
    const double centre = (static_cast<double>(items[*end].position) + items[begin].position) / 2.0;
    if (covers > 0 && centre > previous_centre) distance_sum += 1.0 / (centre - previous_centre);
    previous_centre = centre;
    ++covers;
    start = begin + 1;
  }

  // Normalisation: the document's length counts an entry without positions
  // as one word.
  const auto bits = static_cast<std::uint8_t>(flags);
  std::uint64_t length = 0;
  for (const OwnedTsVectorEntry& entry : entries) {
    ROZ_FTS_CHECK(poll.step());
    length += entry.positions.empty() ? 1 : entry.positions.size();
  }
  const auto d = static_cast<double>(length);
  const auto u = static_cast<double>(entries.size());
  if (bits & 1) score /= std::log(d + 1);
  if ((bits & 2) && length > 0) score /= d;
  if ((bits & 4) && covers > 0 && distance_sum > 0) score /= static_cast<double>(covers) / distance_sum;
  if ((bits & 8) && !entries.empty()) score /= u;
  if (bits & 16) score /= std::log2(u + 1);
  if (bits & 32) score /= 1 + score;
  ROZ_FTS_CHECK(poll.check());
  return Value::real(score);
}

}  // namespace roz::sql::fts
