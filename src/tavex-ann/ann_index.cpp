#include "tavex-ann/ann_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tavex-ann/search/ann_search.h"
#include "vector/distance.h"

namespace roz::tavex {

namespace {

void wipe_rows(std::vector<AnnBuildRow>& rows) {
  for (auto& row : rows) WipedVector<float> released(std::move(row.vector));
}

}  // namespace

std::string AnnBuildError::to_string() const {
  switch (kind) {
    case Kind::Tavex:
      return "TAVEX rejected the index: " + tavex.to_string();
    case Kind::NoRows:
      return "ANN build requires at least one row";
    case Kind::DimMismatch:
      return "ANN build vector dim mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got) +
             " for row_id " + std::to_string(row_id);
    case Kind::ArityMismatch:
      return "ANN build attribute arity mismatch: expected " + std::to_string(expected) + ", got " +
             std::to_string(got) + " for row_id " + std::to_string(row_id);
    case Kind::DuplicateRowId:
      return "ANN build contains duplicate row_id " + std::to_string(row_id);
  }
  return {};
}

std::expected<AnnIndex, AnnBuildError> AnnIndex::build(std::vector<AnnBuildRow> rows, std::uint64_t attribute_arity,
                                                       Metric metric, std::uint16_t dim, platform::WorkerPool& pool,
                                                       const std::atomic<bool>* stop) {
  struct Guard {
    std::vector<AnnBuildRow>& rows;
    ~Guard() { wipe_rows(rows); }
  } guard{rows};
  using Error = AnnBuildError;
  if (rows.empty()) return std::unexpected(Error{Error::Kind::NoRows});
  for (const auto& row : rows) {
    if (row.vector.size() != dim) {
      return std::unexpected(Error{Error::Kind::DimMismatch, {}, dim, row.vector.size(), row.row_id});
    }
    if (row.attributes.size() != attribute_arity) {
      return std::unexpected(Error{Error::Kind::ArityMismatch, {}, attribute_arity, row.attributes.size(), row.row_id});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.row_id < b.row_id; });
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].row_id == rows[i - 1].row_id) {
      return std::unexpected(Error{Error::Kind::DuplicateRowId, {}, 0, 0, rows[i].row_id});
    }
  }
  const std::size_t n = rows.size();
  std::vector<float> vectors(n * dim);
  std::vector<std::uint64_t> sorted_ids(n);
  AttributeColumns columns(std::max<std::uint64_t>(attribute_arity, 1), std::vector<std::uint32_t>(n, 0));
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(rows[i].vector.begin(), rows[i].vector.end(), vectors.begin() + i * dim);
    WipedVector<float> released(std::move(rows[i].vector));
    sorted_ids[i] = rows[i].row_id;
    for (std::uint64_t j = 0; j < attribute_arity; ++j) columns[j][i] = rows[i].attributes[j];
  }
  auto store = PointStore::create(std::move(vectors), dim, std::move(columns));
  if (!store) return std::unexpected(Error{Error::Kind::Tavex, store.error()});
  auto built = TavexIndex::build(std::move(*store), AnnBuildParams::fixed(metric), pool, stop);
  if (!built) return std::unexpected(Error{Error::Kind::Tavex, built.error()});
  AnnIndex out;
  out.index_ = std::move(*built);
  out.row_ids_.resize(n);
  for (std::size_t p = 0; p < n; ++p) out.row_ids_[p] = sorted_ids[out.index_.original_ids[p]];
  out.max_row_id_ = sorted_ids.back();
  out.dim_ = dim;
  out.metric_ = metric;
  return out;
}

AnnIndex::AnnIndex(TavexIndex index, std::vector<std::uint64_t> row_ids, std::uint64_t max_row_id, std::uint16_t dim,
                   Metric metric)
    : index_(std::move(index)), row_ids_(std::move(row_ids)), max_row_id_(max_row_id), dim_(dim), metric_(metric) {
  for (const PartitionCell& cell : index_.partition.cells) {
    if (cell.points.empty() || cell.points.back() >= row_ids_.size()) continue;
    cells_in_row_order_ = cells_in_row_order_ && std::is_sorted(row_ids_.begin() + cell.points.front(),
                                                                row_ids_.begin() + cell.points.back() + 1);
  }
}

bool AnnIndex::remove(std::uint64_t row_id) {
  if (row_ids_.empty() || row_id > max_row_id_) return false;
  // Each cell is one range of point IDs.
  if (!cells_in_row_order_) {
    const auto at = std::find(row_ids_.begin(), row_ids_.end(), row_id);
    return at != row_ids_.end() && index_.remove_point(static_cast<std::uint32_t>(at - row_ids_.begin()));
  }
  for (const PartitionCell& cell : index_.partition.cells) {
    if (cell.points.empty()) continue;
    const auto begin = row_ids_.begin() + cell.points.front();
    const auto end = row_ids_.begin() + cell.points.back() + 1;
    const auto at = std::lower_bound(begin, end, row_id);
    if (at != end && *at == row_id) return index_.remove_point(static_cast<std::uint32_t>(at - row_ids_.begin()));
  }
  return false;
}

Result<std::vector<AnnHit>> AnnIndex::search(std::span<const float> query, std::uint64_t k, std::uint64_t ef,
                                             std::span<const vector::FilterConstraint> constraints) const {
  auto found = search_points(index_, query, k, ef, constraints);
  if (!found) return std::unexpected(found.error());
  std::vector<AnnHit> hits;
  hits.reserve(found->size());
  for (const auto& h : *found) {
    hits.push_back({row_ids_[h.point], metric_ == Metric::L2 ? std::sqrt(h.distance) : h.distance});
  }
  return hits;
}

float AnnIndex::exact_distance(Metric metric, std::span<const float> query, std::span<const float> vector) {
  switch (metric) {
    case Metric::L2: return std::sqrt(vector::distance::l2_squared(vector, query));
    case Metric::InnerProduct: return vector::distance::inner_product(vector, query);
    case Metric::Cosine: break;
  }
  // No components: no direction, as for a zero vector below.
  if (query.empty() || vector.empty()) return 1.0f;
  // As the build and the search prepare them: both sides normalised, the
  // point's norm and the query's taken again afterwards.
  WipedVector<float> q(std::vector<float>(query.begin(), query.end()));
  WipedVector<float> v(std::vector<float>(vector.begin(), vector.end()));
  vector::distance::normalize(q.get(), q.get().size());
  vector::distance::normalize(v.get(), v.get().size());
  const double h = std::sqrt(vector::distance::dot(v.get(), v.get())) * std::sqrt(vector::distance::dot(q.get(), q.get()));
  if (h == 0.0) return 1.0f;
  const double c = std::clamp(vector::distance::dot(q.get(), v.get()) / h, -1.0, 1.0);
  return static_cast<float>(1.0 - c);
}

AnnIndex::ExactScorer::ExactScorer(Metric metric, std::span<const float> query) : metric_(metric), query_(query) {}

float AnnIndex::ExactScorer::operator()(std::span<const float> vector) {
  const std::size_t n = std::min(query_.size(), vector.size());
  const auto query = query_.first(n);
  vector = vector.first(n);
  if (metric_ != Metric::Cosine || n == 0) return exact_distance(metric_, query, vector);
  // The same steps as exact_distance, with the query's half kept between
  // calls: normalising and dotting the same floats gives the same bits.
  if (!prepared_ || prepared_length_ != n) {
    query_normalised_.get().assign(query.begin(), query.end());
    vector::distance::normalize(query_normalised_.get(), n);
    query_norm_ = std::sqrt(vector::distance::dot(query_normalised_.get(), query_normalised_.get()));
    prepared_length_ = n;
    prepared_ = true;
  }
  std::vector<float>& v = scratch_.get();
  v.assign(vector.begin(), vector.end());
  vector::distance::normalize(v, n);
  const double h = std::sqrt(vector::distance::dot(v, v)) * query_norm_;
  if (h == 0.0) return 1.0f;
  const double c = std::clamp(vector::distance::dot(query_normalised_.get(), v) / h, -1.0, 1.0);
  return static_cast<float>(1.0 - c);
}

}  // namespace roz::tavex
