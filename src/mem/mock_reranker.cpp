#include "mem/mock_reranker.h"

#include <algorithm>
#include <cstdint>

#include "mem/white_space_words.h"

namespace roz::mem {

RerankResult MockReranker::rerank_with_cancel(std::string_view query, std::span<const std::string_view> passages,
                                              const buffer::SharedCancelToken& token) {
  std::vector<std::string_view> query_words;
  for_each_white_space_word(query, [&](std::string_view word) { query_words.push_back(word); });
  std::vector<float> scores;
  scores.reserve(passages.size());
  for (const std::string_view passage : passages) {
    if (buffer::is_cancelled(token)) return std::unexpected(EmbedError::interrupted());
    std::uint64_t matches = 0;
    if (!query_words.empty()) {
      for_each_white_space_word(passage, [&](std::string_view word) {
        if (std::find(query_words.begin(), query_words.end(), word) != query_words.end()) ++matches;
      });
    }
    scores.push_back(static_cast<float>(matches));
  }
  if (buffer::is_cancelled(token)) return std::unexpected(EmbedError::interrupted());
  return scores;
}

}  // namespace roz::mem
