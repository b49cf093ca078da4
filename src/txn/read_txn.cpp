#include "txn/read_txn.h"

#include "buffer/tree_walk.h"
#include "io/frame.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "txn/cycle_test.h"
#include "txn/overflow_chain.h"

namespace roz::txn {

namespace {

using page::Page;
using page::PageType;

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }
std::unexpected<StorageError> interrupted() { return std::unexpected(StorageError(StorageError::Interrupted{})); }

constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(PageType::Leaf);

}  // namespace

ReadTxn::ReadTxn(TxnManager* manager, std::shared_ptr<const CommitSlot> snapshot,
                 std::shared_ptr<NamedTableIndex> index, std::uint64_t generation)
    : manager_(manager), snapshot_(std::move(snapshot)), table_index_(std::move(index)), generation_(generation) {
  for (auto& scope : read_counters::thread_scopes(*manager_)) counter_scopes_.push_back(scope);
}

ReadTxn::ReadTxn(ReadTxn&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      snapshot_(std::move(other.snapshot_)),
      table_index_(std::move(other.table_index_)),
      pages_(std::move(other.pages_)),
      table_cache_(std::move(other.table_cache_)),
      generation_(other.generation_),
      overlay_(std::move(other.overlay_)),
      cancel_(std::move(other.cancel_)),
      read_budget_(std::move(other.read_budget_)),
      counter_scopes_(std::move(other.counter_scopes_)) {}

ReadTxn::~ReadTxn() {
  if (manager_ != nullptr) manager_->end_read(snapshot_->txn_id);
}

std::expected<page::SharedPage, StorageError> ReadTxn::snapshot_page(PageId id) {
  if (id >= snapshot_->high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
  auto p = manager_->pool_page(id);
  if (!p) return p;
  if ((*p)->page_id() != id || (*p)->txn_id() > snapshot_->txn_id) return corrupted();
  return p;
}

std::expected<const Page*, StorageError> ReadTxn::fetch_page(PageId id) {
  if (const Page* p = pages_.find(id)) return p;
  auto p = snapshot_page(id);
  if (!p) return std::unexpected(p.error());
  return pages_.insert(id, std::move(*p));
}

std::expected<page::SharedPage, StorageError> ReadTxn::unkept_page(PageId id) {
  if (const page::SharedPage* held = pages_.entry(id)) return *held;
  return snapshot_page(id);
}

std::expected<void, StorageError> ReadTxn::load_page(PageId id) {
  auto p = fetch_page(id);
  if (!p) return std::unexpected(p.error());
  return {};
}

std::expected<page::SharedPage, StorageError> ReadTxn::page(PageId id) {
  if (auto p = fetch_page(id); !p) return std::unexpected(p.error());
  return *pages_.entry(id);
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> ReadTxn::lookup(
    PageId root, std::span<const std::uint8_t> key) {
  CycleTest cycle(root);
  PageId id = root;
  while (true) {
    auto p = fetch_page(id);
    if (!p) return std::unexpected(p.error());
    const Page& pg = **p;
    const std::uint16_t type = pg.page_type_raw();
    if (type == kBranch) {
      const PageId child = page::branch_node::child_at(pg, page::branch_node::search(pg, key));
      if (!cycle.step(child)) return corrupted();
      id = child;
      continue;
    }
    if (type != kLeaf) return std::unexpected(StorageError::InvalidPageType{type, id});
    const auto found = page::leaf_node::search(pg, key);
    if (!found.found) return std::optional<std::vector<std::uint8_t>>{};
    const auto cell = page::leaf_node::cell_at(pg, found.index);
    switch (cell.value_type) {
      case page::ValueType::Inline: {
        if (auto c = charge(read_budget_, cell.value.size()); !c) return std::unexpected(c.error());
        return std::vector<std::uint8_t>(cell.value.begin(), cell.value.end());
      }
      case page::ValueType::Overflow: {
        const auto ref = page::leaf_node::read_overflow_ref(cell.value);
        auto value = read_overflow(ref.first_page, ref.total_length);
        if (!value) return std::unexpected(value.error());
        return std::optional<std::vector<std::uint8_t>>(std::move(*value));
      }
      case page::ValueType::Tombstone:
        return std::optional<std::vector<std::uint8_t>>{};
    }
    return corrupted();
  }
}

std::expected<std::vector<std::uint8_t>, StorageError> ReadTxn::read_overflow(PageId head, std::uint64_t length) {
  if (!overlay_) return overflow::read_chain_verified(*this, head, length, read_budget_);
  // A read view: chain pages come from the writer's map, else the pool
  // with the snapshot's checks, one page cached at a time.
  page::SharedPage last;
  auto source = [this, &last](PageId pid) -> std::expected<const Page*, StorageError> {
    if (const Page* q = pages_.find(pid)) return q;
    if (last && last->page_id() == pid) return last.get();
    auto q = snapshot_page(pid);
    if (!q) return std::unexpected(q.error());
    last = std::move(*q);
    return last.get();
  };
  return overflow::read_chain(source, head, length, cancel_.get(), read_budget_);
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> ReadTxn::get(
    std::span<const std::uint8_t> table_name, std::span<const std::uint8_t> key) {
  if (cancelled()) return interrupted();
  auto d = table(table_name);
  if (!d) return std::unexpected(d.error());
  auto r = lookup(d->root, key);
  if (cancelled()) return interrupted();
  return r;
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> ReadTxn::get_default(
    std::span<const std::uint8_t> key) {
  if (cancelled()) return interrupted();
  auto r = lookup(overlay_ ? overlay_->default_root : snapshot_->root, key);
  if (cancelled()) return interrupted();
  return r;
}

std::expected<TableDescriptor, StorageError> ReadTxn::catalog_lookup(std::span<const std::uint8_t> name) {
  const PageId root = overlay_ ? overlay_->catalog_root : snapshot_->catalog_root;
  if (root == io::kInvalidPageId) return std::unexpected(StorageError::TableNotFound{name_text(name)});
  CycleTest cycle(root);
  PageId id = root;
  while (true) {
    if (cancelled()) return interrupted();
    page::SharedPage held;
    const Page* pg = pages_.find(id);
    if (pg == nullptr) {
      auto p = snapshot_page(id);
      if (!p) return std::unexpected(p.error());
      held = std::move(*p);
      pg = held.get();
    }
    const std::uint16_t type = pg->page_type_raw();
    if (type == kBranch) {
      const PageId child = page::branch_node::child_at(*pg, page::branch_node::search(*pg, name));
      if (!cycle.step(child)) return corrupted();
      id = child;
      continue;
    }
    if (type != kLeaf) return std::unexpected(StorageError::InvalidPageType{type, id});
    const auto found = page::leaf_node::search(*pg, name);
    if (!found.found) return std::unexpected(StorageError::TableNotFound{name_text(name)});
    const auto cell = page::leaf_node::cell_at(*pg, found.index);
    if (cell.value_type == page::ValueType::Tombstone) {
      return std::unexpected(StorageError::TableNotFound{name_text(name)});
    }
    auto d = cell.value_type == page::ValueType::Inline ? TableDescriptor::decode(cell.value) : std::nullopt;
    if (!d) return corrupted();
    return *d;
  }
}

std::expected<TableDescriptor, StorageError> ReadTxn::table(std::span<const std::uint8_t> name) {
  if (cancelled()) return interrupted();
  const std::string_view key = name_view(name);
  if (const auto it = table_cache_.find(key); it != table_cache_.end()) return it->second;
  if (cancelled()) return interrupted();
  if (overlay_) {
    if (const auto it = overlay_->tables.find(key); it != overlay_->tables.end()) {
      table_cache_.emplace(std::string(key), it->second);
      return it->second;
    }
  }
  // The shared index caches the snapshot's catalog; a read view descends
  // the writer's catalog instead, where the table may have been dropped.
  TableDescriptor d;
  if (auto hit = overlay_ ? std::nullopt : table_index_->find(key)) {
    d = *hit;
  } else {
    auto found = catalog_lookup(name);
    if (!found) return std::unexpected(found.error());
    if (cancelled()) return interrupted();
    if (!overlay_) table_index_->insert(key, *found);
    d = *found;
  }
  const std::uint32_t h = io::table_name_hash(name);
  const auto& entries = snapshot_->named_tables;
  const auto first = std::find_if(entries.begin(), entries.end(), [h](const auto& e) { return e.name_hash == h; });
  if (first != entries.end() && (first->root != 0 || first->depth != 0)) {
    if (auto c = manager_->check_name_collision(name, cancel_.get()); !c) return std::unexpected(c.error());
    d.entry_count = first->count();
    d.root = first->root;
    d.tree_depth = first->depth;
  }
  if (cancelled()) return interrupted();
  table_cache_.emplace(std::string(key), d);
  return d;
}

std::expected<std::optional<std::pair<PageId, const Page*>>, StorageError> ReadTxn::open_table(
    std::span<const std::uint8_t> name) {
  if (cancelled()) return interrupted();
  auto d = table(name);
  if (!d) {
    if (d.error().is<StorageError::TableNotFound>()) return std::optional<std::pair<PageId, const Page*>>{};
    return std::unexpected(d.error());
  }
  auto root = fetch_page(d->root);
  if (!root) return std::unexpected(root.error());
  if (cancelled()) return interrupted();
  return std::optional<std::pair<PageId, const Page*>>(std::make_pair(d->root, *root));
}

std::expected<std::vector<page::SharedPage>, StorageError> ReadTxn::leaf_pages(std::span<const std::uint8_t> name) {
  auto d = table(name);
  if (!d) return std::unexpected(d.error());
  buffer::TreeWalk walk(d->root);
  auto fetch = [this](PageId id, std::span<const PageId>) { return page(id); };
  std::vector<page::SharedPage> leaves;
  while (true) {
    auto leaf = walk.next(fetch, cancel_.get());
    if (!leaf) return std::unexpected(leaf.error());
    if (!*leaf) return leaves;
    leaves.push_back(std::move(*leaf));
  }
}

std::expected<Page, StorageError> ReadTxn::read_page_checked(PageId id) {
  if (cancelled()) return interrupted();
  if (id >= snapshot_->high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
  std::array<std::uint8_t, io::kFrameSize> frame;
  if (auto r = manager_->io().read_page(io::frame_offset(id), frame); !r) return std::unexpected(r.error());
  Page body;
  if (auto d = manager_->cipher().decrypt_page(id, frame, body.bytes()); !d) return std::unexpected(d.error());
  if (!body.verify_checksum()) return std::unexpected(StorageError::ChecksumMismatch{id});
  if (body.page_id() != id || body.txn_id() > snapshot_->txn_id) return corrupted();
  if (auto v = body.validate(id); !v) return std::unexpected(v.error());
  if (cancelled()) return interrupted();
  return body;
}

}  // namespace roz::txn
