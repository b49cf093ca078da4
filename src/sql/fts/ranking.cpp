#include "sql/fts/ranking.h"

#include <cmath>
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

std::expected<void, SqlError> collect_terms(const TsQueryNode& node, const TsVectorEntries& entries, FtsPoll& poll,
                                            std::vector<std::vector<std::uint16_t>>& terms) {
  ROZ_FTS_CHECK(poll.step());
  switch (node.op) {
    case TsQueryOp::Not: return {};
    case TsQueryOp::And:
    case TsQueryOp::Or:
    case TsQueryOp::Phrase:
      ROZ_FTS_CHECK(collect_terms(*node.left, entries, poll, terms));
      return collect_terms(*node.right, entries, poll, terms);
    case TsQueryOp::Lexeme: {
      ROZ_FTS_TRY(words, lexeme_positions(entries, node.text, node.weights, node.prefix, poll));
      terms.push_back(std::move(words));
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

struct Occurrence {
  std::uint64_t term;
  std::uint16_t position;
  std::uint16_t word;
};

}  // namespace

std::expected<Value, SqlError> rank_tsvector(std::span<const std::uint8_t> tsvector,
                                             std::span<const std::uint8_t> tsquery, std::int64_t flags,
                                             const CancelFlag* cancel) {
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
  ROZ_FTS_TRY(ranked, decode_both(tsvector, tsquery, cancel));
  FtsPoll poll(cancel);
  std::vector<std::vector<std::uint16_t>> terms;
  ROZ_FTS_CHECK(collect_terms(*ranked.query, ranked.document.entries, poll, terms));
  if (terms.empty()) return Value::real(0);
  for (const auto& words : terms) {
    if (words.empty()) return Value::real(0);
  }
  std::vector<Occurrence> occurrences;
  for (std::uint64_t t = 0; t < terms.size(); ++t) {
    for (std::uint16_t word : terms[t]) {
      ROZ_FTS_CHECK(poll.step());
      occurrences.push_back({t, position_of(word), word});
    }
  }
  ROZ_FTS_CHECK(cancellable_sort(
      occurrences, [](const Occurrence& a, const Occurrence& b) { return a.position < b.position; }, cancel));

  // The densest window that holds every term: for each right end, the left
  // end moves on while the window still covers all terms.
  std::vector<std::uint64_t> counters(terms.size(), 0);
  std::size_t covered = 0;
  std::size_t left = 0;
  double best = 0;
  for (std::size_t right = 0; right < occurrences.size(); ++right) {
    ROZ_FTS_CHECK(poll.step());
    if (counters[occurrences[right].term]++ == 0) ++covered;
    if (covered != terms.size()) continue;
    while (true) {
      double sum = 0;
      for (std::size_t i = left; i <= right; ++i) {
        ROZ_FTS_CHECK(poll.step());
        sum += weight_value(occurrences[i].word);
      }
      const double span = static_cast<double>(occurrences[right].position - occurrences[left].position + 1);
      best = std::max(best, sum / span);
      const bool emptied = --counters[occurrences[left].term] == 0;
      ++left;
      if (emptied) break;
    }
    covered = terms.size() - 1;
  }
  ROZ_FTS_TRY(normalized, normalize_score(best, ranked.document.entries, flags, poll));
  ROZ_FTS_CHECK(poll.check());
  return Value::real(normalized);
}

}  // namespace roz::sql::fts
