#include "sql/executor/scan/row_fetcher.h"

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/leaf_search_batch.h"

namespace roz::sql {
namespace {

// Deeper than any tree of 2^64 keys with two children per branch page.
constexpr std::size_t kMaxDepth = 64;

constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(page::PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(page::PageType::Leaf);

SqlError storage(io::StorageError e) { return SqlError::storage(std::move(e)); }

bool at_or_above(Bytes key, const std::optional<Bytes>& bound) {
  return !bound || page::compare_keys(key, *bound) >= 0;
}

bool below(Bytes key, const std::optional<Bytes>& bound) { return !bound || page::compare_keys(key, *bound) < 0; }

}  // namespace

std::expected<RowFetcher, SqlError> RowFetcher::open(txn::ReadTxn& txn, std::string_view table) {
  auto descriptor = txn.table(txn::name_bytes(table));
  if (!descriptor) return std::unexpected(storage(descriptor.error()));
  RowFetcher rows(txn, std::string(table), descriptor->root);
  // Room for the path of any tree a table of this file's size can have,
  // so that a descent never regrows it.
  rows.path_.reserve(8);
  return rows;
}

std::expected<const page::Page*, SqlError> RowFetcher::descend(Bytes key) {
  io::PageId id = root_;
  low_.reset();
  high_.reset();
  for (std::size_t level = 0; level < kMaxDepth; ++level) {
    const page::Page* pg = nullptr;
    if (level < path_.size() && path_[level]->page_id() == id) {
      pg = path_[level];
    } else {
      pg = txn_->resident(id);
      if (pg == nullptr) pg = branches_.find(id);
      if (pg == nullptr) {
        auto fetched = txn_->unkept_page(id);
        if (!fetched) {
          path_.clear();
          return std::unexpected(storage(fetched.error()));
        }
        if ((*fetched)->page_type_raw() == kBranch) {
          pg = branches_.insert(id, std::move(*fetched));
        } else {
          // Pages of another kind are reported below, held until then.
          leaf_ = std::move(*fetched);
          pg = leaf_.get();
        }
      }
      path_.resize(level);
      path_.push_back(pg);
    }
    const std::uint16_t type = pg->page_type_raw();
    if (type == kLeaf) {
      path_.resize(level + 1);
      return pg;
    }
    if (type != kBranch) {
      path_.clear();
      return std::unexpected(storage(io::StorageError::InvalidPageType{type, id}));
    }
    // Child c holds the keys from separator c - 1 up to below separator c;
    // the deeper separators bound tighter.
    const std::size_t child = page::branch_node::search(*pg, key);
    if (child > 0) low_ = page::branch_node::cell_at(*pg, child - 1).key;
    if (child < pg->cell_count()) high_ = page::branch_node::cell_at(*pg, child).key;
    id = page::branch_node::child_at(*pg, child);
  }
  path_.clear();
  return std::unexpected(storage(io::StorageError::DatabaseCorrupted{}));
}

std::expected<const page::Page*, SqlError> RowFetcher::leaf_of(Bytes key) {
  if (!path_.empty() && at_or_above(key, low_) && below(key, high_)) return path_.back();
  return descend(key);
}

std::expected<std::optional<Bytes>, SqlError> RowFetcher::value_of(const page::Page& leaf,
                                                                   page::leaf_node::SearchResult found) {
  if (!found.found) return std::optional<Bytes>();
  const auto cell = page::leaf_node::cell_at(leaf, found.index);
  switch (cell.value_type) {
    case page::ValueType::Inline:
      if (auto charged = txn::charge(txn_->read_budget(), cell.value.size()); !charged) {
        return std::unexpected(storage(charged.error()));
      }
      return std::optional<Bytes>(cell.value);
    case page::ValueType::Tombstone: return std::optional<Bytes>();
    case page::ValueType::Overflow: break;
  }
  // Chains are rare: the snapshot's point read follows them, with its
  // checks (and those of a read view's pages).
  const auto ref = page::leaf_node::read_overflow_ref(cell.value);
  auto value = txn_->read_overflow(ref.first_page, ref.total_length);
  if (!value) return std::unexpected(storage(value.error()));
  overflow_ = std::move(*value);
  return std::optional<Bytes>(Bytes(overflow_));
}

std::expected<std::optional<Bytes>, SqlError> RowFetcher::fetch(Bytes key) {
  if (buffer::is_cancelled(txn_->cancel_token())) return std::unexpected(SqlError::interrupted());
  auto leaf = leaf_of(key);
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  return value_of(**leaf, page::leaf_node::search(**leaf, key));
}

void RowFetcher::find_batch(std::span<const Bytes> keys) {
  platform::check(keys.size() <= kBatch, "RowFetcher::find_batch: at most kBatch keys");
  // The descents go in key order, so that keys sharing branch pages or a
  // leaf meet them one after the other; the answers keep the given order.
  std::array<std::uint8_t, kBatch> order;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t j = i;
    for (; j > 0 && page::compare_keys(keys[i], keys[order[j - 1]]) < 0; --j) order[j] = order[j - 1];
    order[j] = static_cast<std::uint8_t>(i);
  }
  failed_.reset();
  batch_reached_ = keys.size();
  for (std::size_t h = 0; h < batch_held_count_; ++h) batch_held_[h].reset();
  batch_held_count_ = 0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t i = order[k];
    if (i >= batch_reached_) continue;
    auto leaf = leaf_of(keys[i]);
    if (!leaf) {
      // Only the first key in the given order that fails is ever reported.
      failed_ = std::move(leaf.error());
      batch_reached_ = i;
      continue;
    }
    batch_keys_[i] = keys[i];
    batch_leaves_[i] = *leaf;
    // Keys in order meet their leaves one after the other; a leaf of the
    // page map needs no holding.
    if (*leaf == leaf_.get() && (batch_held_count_ == 0 || batch_held_[batch_held_count_ - 1] != leaf_)) {
      batch_held_[batch_held_count_++] = leaf_;
    }
  }
  page::leaf_node::search_batch(std::span<const page::Page* const>(batch_leaves_.data(), batch_reached_),
                                std::span<const Bytes>(batch_keys_.data(), batch_reached_),
                                std::span<page::leaf_node::SearchResult>(batch_found_.data(), batch_reached_));
}

std::expected<std::optional<Bytes>, SqlError> RowFetcher::batch_value(std::size_t i) {
  if (buffer::is_cancelled(txn_->cancel_token())) return std::unexpected(SqlError::interrupted());
  if (i >= batch_reached_) return std::unexpected(failed_ ? *failed_ : SqlError::internal_fault("batch key not found"));
  return value_of(*batch_leaves_[i], batch_found_[i]);
}

}  // namespace roz::sql
