// Keyword ranking: BM25 (k1 1.2, b 0.75) of the query's terms over the
// candidate pool. The pool is the corpus: document frequency and average
// length come from the candidates alone, never from the whole region.
//
// A text's tokens are its Unicode word segments that hold a letter or a
// digit, lower-cased with the full mapping; no stop words, no stemming.
// Tokens and terms may come from decrypted atoms or the caller's query, so
// every one is wiped before its memory is released.
#pragma once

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

// Writes every candidate's `keyword_score`; only a set token fails it.
Status score_keywords(std::span<RecallCandidate> candidates, const QueryTerms& terms,
                      const buffer::SharedCancelToken& token);

}  // namespace roz::mem
