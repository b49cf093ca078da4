#include "sql/executor/scan/row_fetcher.h"

#include "page/branch_node.h"
#include "page/leaf_node.h"

namespace roz::sql {
namespace {

// Deeper than any tree of 2^64 keys with two children per branch page.
constexpr std::size_t kMaxDepth = 64;

constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(page::PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(page::PageType::Leaf);

SqlError storage(io::StorageError e) { return SqlError::storage(std::move(e)); }

// Whether `key` lies between the first and the last key of `leaf`: if the
// tree holds it at all, it holds it there.
bool within(const page::Page& leaf, Bytes key) {
  const std::size_t n = leaf.cell_count();
  if (n == 0) return false;
  return page::compare_keys(key, page::leaf_node::cell_at(leaf, 0).key) >= 0 &&
         page::compare_keys(key, page::leaf_node::cell_at(leaf, n - 1).key) <= 0;
}

}  // namespace

std::expected<RowFetcher, SqlError> RowFetcher::open(txn::ReadTxn& txn, std::string_view table) {
  auto descriptor = txn.table(txn::name_bytes(table));
  if (!descriptor) return std::unexpected(storage(descriptor.error()));
  return RowFetcher(txn, std::string(table), descriptor->root);
}

std::expected<const page::Page*, SqlError> RowFetcher::descend(Bytes key) {
  io::PageId id = root_;
  for (std::size_t level = 0; level < kMaxDepth; ++level) {
    const page::Page* pg = nullptr;
    if (level < path_.size() && path_[level]->page_id() == id) {
      pg = path_[level];
    } else {
      auto fetched = txn_->fetch_page(id);
      if (!fetched) return std::unexpected(storage(fetched.error()));
      pg = *fetched;
      path_.resize(level);
      path_.push_back(pg);
    }
    const std::uint16_t type = pg->page_type_raw();
    if (type == kLeaf) {
      path_.resize(level + 1);
      return pg;
    }
    if (type != kBranch) return std::unexpected(storage(io::StorageError::InvalidPageType{type, id}));
    id = page::branch_node::child_at(*pg, page::branch_node::search(*pg, key));
  }
  path_.clear();
  return std::unexpected(storage(io::StorageError::DatabaseCorrupted{}));
}

std::expected<std::optional<Bytes>, SqlError> RowFetcher::fetch(Bytes key) {
  if (buffer::is_cancelled(txn_->cancel_token())) return std::unexpected(SqlError::interrupted());
  const page::Page* leaf = !path_.empty() && within(*path_.back(), key) ? path_.back() : nullptr;
  if (leaf == nullptr) {
    auto reached = descend(key);
    if (!reached) return std::unexpected(std::move(reached.error()));
    leaf = *reached;
  }
  const auto found = page::leaf_node::search(*leaf, key);
  if (!found.found) return std::optional<Bytes>();
  const auto cell = page::leaf_node::cell_at(*leaf, found.index);
  switch (cell.value_type) {
    case page::ValueType::Inline:
      if (auto charged = txn::charge(txn_->read_budget(), cell.value.size()); !charged) {
        return std::unexpected(storage(charged.error()));
      }
      return std::optional<Bytes>(cell.value);
    case page::ValueType::Tombstone: return std::optional<Bytes>();
    case page::ValueType::Overflow: break;
  }
  // Chains are rare: the snapshot's own point read follows them, with the
  // checks of a read view's pages.
  auto value = txn_->get(txn::name_bytes(table_), key);
  if (!value) return std::unexpected(storage(value.error()));
  if (!*value) return std::optional<Bytes>();
  overflow_ = std::move(**value);
  return std::optional<Bytes>(Bytes(overflow_));
}

}  // namespace roz::sql
