#include "mem/keyword.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "sql/fts/unicode_text.h"
#include "sql/fts/word_break.h"

namespace roz::mem {
namespace {

Status interrupted() { return std::unexpected(MemoryError::interrupted()); }

// Calls `visit(token)` for each token of the text, wiping it afterwards;
// a false return from `visit` stops the walk.
template <typename Visit>
void for_each_token(std::string_view text, Visit&& visit) {
  for (const std::string_view segment : sql::fts::word_segments(text)) {
    if (!sql::fts::has_word_character(segment)) continue;
    std::string token = sql::fts::lower_case_full(segment);
    const bool more = visit(token);
    wipe_string(token);
    if (!more) return;
  }
}

}  // namespace

QueryTerms::~QueryTerms() {
  for (std::string& term : terms_) wipe_string(term);
}

std::vector<std::string> keyword_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](std::string& token) {
    tokens.push_back(std::move(token));
    return true;
  });
  return tokens;
}

QueryTerms query_terms(const std::optional<std::string>& text) {
  if (!text) return QueryTerms();
  std::vector<std::string> tokens = keyword_tokens(*text);
  if (tokens.size() >= 2) {
    std::stable_sort(tokens.begin(), tokens.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (kept > 0 && tokens[i] == tokens[kept - 1]) {
        wipe_string(tokens[i]);
        continue;
      }
      if (kept != i) {
        std::swap(tokens[kept], tokens[i]);
      }
      ++kept;
    }
    for (std::size_t i = kept; i < tokens.size(); ++i) wipe_string(tokens[i]);
    tokens.resize(kept);
  }
  return QueryTerms(std::move(tokens));
}

Status score_keywords(std::span<RecallCandidate> candidates, const QueryTerms& query, const buffer::SharedCancelToken& token) {
  const std::span<const std::string> terms = query.terms();
  if (candidates.empty() || terms.empty()) return {};
  const float n = static_cast<float>(candidates.size());
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < terms.size(); ++i) index.emplace(terms[i], i);

  struct DocStats {
    std::unordered_map<std::size_t, std::uint64_t> counts;
    float length = 0.0f;
  };
  std::vector<DocStats> docs(candidates.size());
  for (std::size_t d = 0; d < candidates.size(); ++d) {
    if (buffer::is_cancelled(token)) return interrupted();
    std::uint64_t seen = 0;
    bool stopped = false;
    for_each_token(candidates[d].text, [&](const std::string& tok) {
      if (seen % 64 == 0 && buffer::is_cancelled(token)) {
        stopped = true;
        return false;
      }
      ++seen;
      if (auto it = index.find(tok); it != index.end()) ++docs[d].counts[it->second];
      return true;
    });
    if (stopped) return interrupted();
    docs[d].length = static_cast<float>(seen);
  }
  float total = 0.0f;
  for (const DocStats& doc : docs) total += doc.length;
  const float avgdl = std::max(total / n, 1.0f);

  std::vector<float> idf(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (buffer::is_cancelled(token)) return interrupted();
    std::uint64_t df = 0;
    for (const DocStats& doc : docs) df += doc.counts.contains(t) ? 1 : 0;
    const float dff = static_cast<float>(df);
    idf[t] = std::log((n - dff + 0.5f) / (dff + 0.5f) + 1.0f);
  }
  for (std::size_t d = 0; d < candidates.size(); ++d) {
    if (buffer::is_cancelled(token)) return interrupted();
    const DocStats& doc = docs[d];
    float score = 0.0f;
    if (!doc.counts.empty()) {
      for (std::size_t t = 0; t < terms.size(); ++t) {
        auto it = doc.counts.find(t);
        if (it == doc.counts.end()) continue;
        const float tf = static_cast<float>(it->second);
        score += idf[t] * (tf * 2.2f) / ((doc.length * 0.75f / avgdl + 0.25f) * 1.2f + tf);
      }
    }
    candidates[d].keyword_score = score;
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return {};
}

}  // namespace roz::mem
