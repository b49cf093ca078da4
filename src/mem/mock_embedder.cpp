#include "mem/mock_embedder.h"

#include "mem/white_space_words.h"

namespace roz::mem {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

EmbedResult MockEmbedder::embed_with_cancel(std::span<const std::string> texts, const buffer::SharedCancelToken& token) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  for (const std::string& text : texts) {
    if (buffer::is_cancelled(token)) return std::unexpected(EmbedError::interrupted());
    std::vector<float> vector(dim_, 0.0f);
    if (dim_ > 0) {
      for_each_white_space_word(text, [&](std::string_view word) { vector[fnv1a64(word) % dim_] += 1.0f; });
    }
    vectors.push_back(std::move(vector));
  }
  if (buffer::is_cancelled(token)) return std::unexpected(EmbedError::interrupted());
  return vectors;
}

}  // namespace roz::mem
