#include "mem/mock_embedder.h"

#include "sql/types/utf8.h"

namespace roz::mem {

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::vector<float> MockEmbedder::embed_one(std::string_view text) const {
  std::vector<float> v(dim_, 0.0f);
  if (dim_ == 0) return v;
  std::size_t pos = 0;
  std::size_t start = 0;
  const auto word_ends = [&](std::size_t end) {
    if (end > start) v[fnv1a_64(text.substr(start, end - start)) % dim_] += 1.0f;
  };
  while (pos < text.size()) {
    const std::size_t space = sql::unicode_white_space_length(text, pos);
    if (space == 0) {
      ++pos;
      continue;
    }
    word_ends(pos);
    pos += space;
    start = pos;
  }
  word_ends(text.size());
  return v;
}

std::expected<std::vector<std::vector<float>>, EmbedFailure> MockEmbedder::embed_with_cancel(
    std::span<const std::string> texts, const buffer::SharedCancelToken& token) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (buffer::is_cancelled(token)) return std::unexpected(EmbedFailure{});
    out.push_back(embed_one(text));
  }
  if (buffer::is_cancelled(token)) return std::unexpected(EmbedFailure{});
  return out;
}

}  // namespace roz::mem
