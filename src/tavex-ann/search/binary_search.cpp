#include "tavex-ann/search/binary_search.h"

#include "tavex-ann/distance/sq8_distance.h"
#include "tavex-ann/search/exact_scan.h"
#include "tavex-ann/search/graph_search.h"
#include "tavex-ann/text.h"

namespace roz::tavex {

using text::cat;

Result<std::vector<PointDistance>> binary_code_search(const TavexIndex& index, std::span<const float> query,
                                                      std::span<const std::uint64_t> cells, std::uint64_t matching,
                                                      std::uint64_t k, std::uint64_t width) {
  const std::uint64_t f = index.params.binary_oversample;
  std::uint64_t budget = 0;
  if (f == 0 || __builtin_mul_overflow(f, width, &budget) || budget >= matching) {
    return exact_filtered_scan(index, query, cells, k);
  }
  const auto& codes = index.binary;
  if (query.size() != codes.dim()) {
    return invalid_input(cat("query length ", query.size(), " must equal binary-code dimension ", codes.dim()));
  }
  if (auto ok = check_finite_values(query, codes.dim(), "query"); !ok) return std::unexpected(ok.error());
  // Derived from the query, so zeroed when it goes, like the index's codes.
  WipedVector<std::uint64_t> query_code;
  std::string reason;
  if (!try_resize(query_code.get(), codes.code_words(), reason)) {
    return overflow(cat("cannot allocate ", codes.code_words(), " binary query words: ", reason));
  }
  if (auto ok = BinaryCodes::encode_vector(query, codes.signs(), codes.block_size(), query_code.get()); !ok) {
    return std::unexpected(ok.error());
  }
  TopHeap<std::uint64_t> hamming(budget);
  for (const auto c : cells) {
    for (const auto p : index.partition.cells[c].points) {
      if (!index.is_removed(p)) hamming.offer(distance::hamming(codes.code(p), query_code.get()), p);
    }
  }
  TopHeap<std::uint32_t> sq8(width);
  for (const auto& item : hamming.items()) sq8.offer(sq8_distance(index, query, item.point), item.point);
  std::vector<std::uint32_t> survivors;
  survivors.reserve(sq8.size());
  for (const auto& item : sq8.items()) survivors.push_back(item.point);
  return rerank_exact(index, query, survivors, k);
}

}  // namespace roz::tavex
