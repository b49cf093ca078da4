#include "sql/executor/ann/ann_index_entry.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "tavex-ann/construct/build_params.h"

namespace roz::sql {

tavex::Metric ann_index_metric(std::uint8_t metric) {
  switch (metric) {
    case 1: return tavex::Metric::InnerProduct;
    case 2: return tavex::Metric::Cosine;
    default: return tavex::Metric::L2;
  }
}

AnnIdentity ann_identity(const AnnTarget& target, const TableSchema& table) {
  AnnIdentity identity;
  identity.filter_columns = target.filter_columns;
  for (const std::uint16_t column : target.filter_columns) {
    const auto& columns = table.columns();
    identity.filter_collations.push_back(column < columns.size() ? static_cast<std::uint8_t>(columns[column].collation)
                                                                 : std::uint8_t{0});
  }
  identity.config_fingerprint = tavex::AnnBuildParams::fixed(ann_index_metric(target.metric)).fingerprint();
  identity.dim = target.dim;
  identity.metric = target.metric;
  return identity;
}

std::int64_t ann_max_signed_row_id(const tavex::AnnIndex& index) {
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  for (const std::uint64_t id : index.row_ids()) best = std::max(best, static_cast<std::int64_t>(id));
  return index.row_ids().empty() ? -1 : best;
}

void remove_ann_rows(const AnnSearchIndex& index, std::span<const std::int64_t> keys, std::uint64_t generation) {
  std::unique_lock lock(index.edits);
  for (const std::int64_t key : keys) (void)index.index.remove(static_cast<std::uint64_t>(key));
  index.edited_at = std::max(index.edited_at, generation);
}

}  // namespace roz::sql
