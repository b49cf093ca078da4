// AnnIndex: the handle through which the rest of the system builds and
// queries an approximate nearest-neighbour index.
//
// Callers hand over rows of (vector, 64-bit row id, attribute codes); the
// handle checks and orders them by row id, builds the package index with the
// fixed settings for the given metric, and maps internal point IDs back to
// row ids. Searches return the k nearest rows passing a normalised attribute
// filter, nearest first, with Euclidean (not squared) distances for L2.
// Built (or reassembled from a persisted segment) whole; afterwards rows
// can only be removed, which the owner does while no search runs: every
// copy the index holds of the row's vector (the vector, its SQ8 and binary
// codes, its norm) is zeroed, and searches never return it. Searched by
// many threads at once. Every input vector is zeroed once copied, also on
// failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/worker_pool.h"
#include "tavex-ann/construct/tavex_index.h"
#include "vector/filter.h"

namespace roz::tavex {

struct AnnBuildRow {
  std::vector<float> vector;
  std::uint64_t row_id = 0;
  std::vector<std::uint32_t> attributes;
};

struct AnnHit {
  std::uint64_t row_id = 0;
  float distance = 0.0f;

  bool operator==(const AnnHit&) const = default;
};

struct AnnBuildError {
  enum class Kind { Tavex, NoRows, DimMismatch, ArityMismatch, DuplicateRowId };

  Kind kind;
  TavexError tavex{};     // Tavex
  std::uint64_t expected = 0;  // DimMismatch, ArityMismatch
  std::uint64_t got = 0;       // DimMismatch, ArityMismatch
  std::uint64_t row_id = 0;    // DimMismatch, ArityMismatch, DuplicateRowId

  std::string to_string() const;
};

class AnnIndex {
 public:
  AnnIndex() = default;  // no points; only as a placeholder before assignment
  // A set `stop` ends the build early with a Tavex error (the graph
  // passes poll it before every point they place).
  static std::expected<AnnIndex, AnnBuildError> build(std::vector<AnnBuildRow> rows, std::uint64_t attribute_arity,
                                                      Metric metric, std::uint16_t dim,
                                                      platform::WorkerPool& pool = platform::WorkerPool::shared(),
                                                      const std::atomic<bool>* stop = nullptr);

  Result<std::vector<AnnHit>> search(std::span<const float> query, std::uint64_t k, std::uint64_t ef,
                                     std::span<const vector::FilterConstraint> constraints) const;

  // The distance a search reports for a stored `vector` (of the query's
  // length) wherever it scans exactly, computed without an index: an exact
  // answer found while no index is built ranks its rows as a scanning
  // index would, to the bit.
  static float exact_distance(Metric metric, std::span<const float> query, std::span<const float> vector);

  // `exact_distance` of one query against many vectors, to the same bits:
  // the query's cosine preparation is made once per length, and each
  // vector is normalised in a reused buffer (wiped, as the copies are).
  class ExactScorer {
   public:
    ExactScorer(Metric metric, std::span<const float> query);
    // The distance to `vector` over the first min(|query|, |vector|)
    // components of both.
    float operator()(std::span<const float> vector);

   private:
    Metric metric_;
    std::span<const float> query_;
    std::size_t prepared_length_ = 0;
    bool prepared_ = false;
    double query_norm_ = 0;
    WipedVector<float> query_normalised_;
    WipedVector<float> scratch_;
  };

  std::uint16_t dim() const { return dim_; }
  Metric metric() const { return metric_; }
  // Removes the row; false when the index holds no such row (or removed it
  // already). Not to run beside a search.
  bool remove(std::uint64_t row_id);

  // Every point built, removed ones included.
  std::uint64_t point_count() const { return index_.points.point_count(); }
  std::uint64_t removed_count() const { return index_.removed_count; }
  // Past this share of its points removed an index is to be built anew:
  // at it, recall@10 against an exact scan stays at 0.95 or more.
  static constexpr double kRemovedShareLimit = 0.10;
  bool removed_past_limit() const {
    return static_cast<double>(removed_count()) > kRemovedShareLimit * static_cast<double>(point_count());
  }
  std::span<const std::uint64_t> row_ids() const { return row_ids_; }
  std::uint64_t max_row_id() const { return max_row_id_; }
  const TavexIndex& index() const { return index_; }

 private:
  friend struct DecodedSegment;  // reassembles checked parts

  AnnIndex(TavexIndex index, std::vector<std::uint64_t> row_ids, std::uint64_t max_row_id, std::uint16_t dim,
           Metric metric);

  TavexIndex index_;
  std::vector<std::uint64_t> row_ids_;
  std::uint64_t max_row_id_ = 0;
  // Whether every cell holds its rows in ascending row id, as a build
  // leaves them: then a row is found by a search of each cell.
  bool cells_in_row_order_ = true;
  std::uint16_t dim_ = 0;
  Metric metric_ = Metric::L2;
};

}  // namespace roz::tavex
