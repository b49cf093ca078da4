// Keyword ranking: BM25 (k1 1.2, b 0.75) of the query's terms over the
// candidate pool. The pool is the corpus: document frequency and average
// length come from the candidates alone, never from the whole region.
//
// A text's tokens are its Unicode word segments that hold a letter or a
// digit, lower-cased with the full mapping; no stop words, no stemming.
// Tokens and terms may come from decrypted atoms or the caller's query, so
// every one is wiped before its memory is released.
//
// A candidate's text is counted once, as it is read (`KeywordCounter`):
// what ranking needs of it is its length in tokens and how often each
// query term occurs, so the text itself need not be kept for the pool.
// `score_counted_keywords` then scores the pool from the counts alone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/cancel_token.h"
#include "mem/recall_query.h"

namespace roz::mem {

// The sorted (by bytes), unique, lower-cased terms of a query text.
class QueryTerms {
 public:
  QueryTerms() = default;
  explicit QueryTerms(std::vector<std::string> terms) : terms_(std::move(terms)) {}
  QueryTerms(QueryTerms&&) noexcept = default;
  QueryTerms& operator=(QueryTerms&&) = delete;
  ~QueryTerms();
  std::span<const std::string> terms() const { return terms_; }

 private:
  std::vector<std::string> terms_;
};

// The tokens of `text` in text order; each one is the caller's to wipe.
std::vector<std::string> keyword_tokens(std::string_view text);

QueryTerms query_terms(const std::optional<std::string>& text);

// What scoring needs of one candidate's text: its token count and the
// occurrences of each query term it holds (by term position, in the order
// first met), no entry for a term it lacks.
struct KeywordCounts {
  struct Term {
    std::uint32_t term = 0;
    std::uint32_t count = 0;
  };
  std::vector<Term> terms;
  std::uint64_t length = 0;
};

// Counts texts against one query's terms; the terms are borrowed.
class KeywordCounter {
 public:
  explicit KeywordCounter(const QueryTerms& terms);
  KeywordCounter(const KeywordCounter&) = delete;
  KeywordCounter& operator=(const KeywordCounter&) = delete;
  ~KeywordCounter();

  bool has_terms() const;
  // Only a set token (tested every 64 tokens) fails it.
  Result<KeywordCounts> count(std::string_view text, const buffer::SharedCancelToken& token) const;

  class Table;

 private:
  std::unique_ptr<Table> table_;
};

// Writes every candidate's `keyword_score` from its counts (one per
// candidate, in candidate order: the pool is the corpus); only a set token
// fails it.
Status score_counted_keywords(std::span<RecallCandidate> candidates, std::span<const KeywordCounts> counts,
                              std::size_t term_count, const buffer::SharedCancelToken& token);

// Counts each candidate's text and scores the pool.
Status score_keywords(std::span<RecallCandidate> candidates, const QueryTerms& terms,
                      const buffer::SharedCancelToken& token);

}  // namespace roz::mem
