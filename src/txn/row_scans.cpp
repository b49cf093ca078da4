// The read-only walks of WriteTxn (write_txn.h) over one table's entries:
// every entry after the whole tree was made resident, or the entries from a
// start key with pages read as the walk reaches them. Both see the
// transaction's own writes, never write and never mark the transaction;
// every value is charged to the read budget and every visit counted.
#include "buffer/held_pages.h"
#include "buffer/pool.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "txn/overflow_chain.h"
#include "txn/read_counters.h"
#include "txn/write_txn.h"

namespace roz::txn {

using page::Page;
using page::ValueType;

namespace {

// Pages for a visit: the dirty map's pages borrowed (the visitor never
// writes, so they stay put), committed pages from the pool, only the last
// ones asked for held, so that a visit over a long range holds its path and
// its leaf, not every page it passed.
struct CursorPages {
  const buffer::PageMap& dirty;
  TxnManager& manager;
  const CommitSlot& base;
  buffer::HeldPages held;

  std::expected<const Page*, StorageError> operator()(PageId id) {
    if (const Page* p = dirty.find(id)) return p;
    if (const page::SharedPage* h = held.find(id)) return h->get();
    if (id >= base.high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
    auto p = manager.pool_page(id);
    if (!p) return std::unexpected(p.error());
    if ((*p)->page_id() != id || (*p)->txn_id() > base.txn_id) return std::unexpected(StorageError::DatabaseCorrupted{});
    return held.hold(id, std::move(*p)).get();
  }

  // A leaf to read cells from, with its committed page held by reference
  // (none for a dirty page) while its overflow values are read, which may
  // push it out of `held`.
  struct Leaf {
    const Page* page;
    page::SharedPage kept;
  };
  std::expected<Leaf, StorageError> leaf(PageId id) {
    auto page = (*this)(id);
    if (!page) return std::unexpected(page.error());
    const page::SharedPage* h = held.find(id);
    return Leaf{*page, h != nullptr ? *h : page::SharedPage()};
  }
};

// One cell of a visit from a start key: counted, a live value charged and
// handed to `visit`; false when the visitor stopped the walk.
std::expected<bool, StorageError> visit_cell(CursorPages& source, const page::leaf_node::Cell& cell,
                                             const buffer::CancelToken* cancel, const SharedReadBudget& budget,
                                             ReadCountCharge& counted, const WriteTxn::Visitor& visit) {
  if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
  counted.add();
  if (cell.value_type == ValueType::Inline) {
    if (auto c = charge(budget, cell.value.size()); !c) return std::unexpected(c.error());
    return visit(cell.key, cell.value);
  }
  if (cell.value_type == ValueType::Overflow) {
    const auto ref = page::leaf_node::read_overflow_ref(cell.value);
    auto bytes = overflow::read_chain(source, ref.first_page, ref.total_length, cancel, budget);
    if (!bytes) return std::unexpected(bytes.error());
    return visit(cell.key, *bytes);
  }
  return true;
}

}  // namespace

std::expected<void, StorageError> WriteTxn::for_each_from(Bytes table, Bytes start, const Visitor& visit) {
  if (auto u = usable(); !u) return u;
  if (auto e = ensure_table(table); !e) return e;
  const PageId root = loaded_table(table).root;
  ReadCountCharge counted(read_counters::thread_scopes(*manager_), *manager_);
  CursorPages source{pages_, *manager_, *base_slot_, {}};
  auto cursor = buffer::Cursor::seek(source, root, start);
  if (!cursor) return std::unexpected(cursor.error());
  while (cursor->valid()) {
    auto leaf = source.leaf(cursor->leaf());
    if (!leaf) return std::unexpected(leaf.error());
    for (std::size_t slot = cursor->slot(); slot < leaf->page->cell_count(); ++slot) {
      auto go = visit_cell(source, page::leaf_node::cell_at(*leaf->page, slot), cancel_.get(), read_budget_, counted, visit);
      if (!go) return std::unexpected(go.error());
      if (!*go) return {};
    }
    auto moved = cursor->next(source);
    if (!moved) return std::unexpected(moved.error());
  }
  return {};
}

std::expected<void, StorageError> WriteTxn::for_each_before(Bytes table, std::optional<Bytes> before,
                                                            const Visitor& visit) {
  if (auto u = usable(); !u) return u;
  if (auto e = ensure_table(table); !e) return e;
  const PageId root = loaded_table(table).root;
  ReadCountCharge counted(read_counters::thread_scopes(*manager_), *manager_);
  CursorPages source{pages_, *manager_, *base_slot_, {}};
  auto cursor = before ? buffer::Cursor::seek_before(source, root, *before) : buffer::Cursor::seek_last(source, root);
  if (!cursor) return std::unexpected(cursor.error());
  while (cursor->valid()) {
    auto leaf = source.leaf(cursor->leaf());
    if (!leaf) return std::unexpected(leaf.error());
    for (std::size_t slot = std::size_t{cursor->slot()} + 1; slot-- > 0;) {
      auto go = visit_cell(source, page::leaf_node::cell_at(*leaf->page, slot), cancel_.get(), read_budget_, counted, visit);
      if (!go) return std::unexpected(go.error());
      if (!*go) return {};
    }
    // An empty leaf names no entry: step on past it.
    auto moved = cursor->prev(source);
    while (moved && !*moved && !cursor->path().empty()) moved = cursor->prev(source);
    if (!moved) return std::unexpected(moved.error());
  }
  return {};
}

std::expected<void, StorageError> WriteTxn::for_each_entry(Bytes table, const EntryVisitor& visit) {
  if (auto u = usable(); !u) return u;
  if (auto e = ensure_table(table); !e) return e;
  const PageId root = loaded_table(table).root;
  if (auto c = collect_tree_pages(root); !c) return c;
  ReadCountCharge counted(read_counters::thread_scopes(*manager_), *manager_);
  buffer::ResidentSource source{pages_};
  auto cursor = buffer::Cursor::seek_first(source, root);
  if (!cursor) return std::unexpected(cursor.error());
  while (cursor->valid()) {
    // A leaf at a time: the visitor never writes, so the page stays put.
    const Page& leaf = *pages_.find(cursor->leaf());
    const std::size_t count = leaf.cell_count();
    for (std::size_t slot = cursor->slot(); slot < count; ++slot) {
      if (cancelled()) return std::unexpected(StorageError::Interrupted{});
      counted.add();
      const auto cell = page::leaf_node::cell_at(leaf, slot);
      if (cell.value_type == ValueType::Inline) {
        if (auto c = charge(read_budget_, cell.value.size()); !c) return c;
        if (auto v = visit(cell.key, cell.value); !v) return v;
      } else if (cell.value_type == ValueType::Overflow) {
        const auto ref = page::leaf_node::read_overflow_ref(cell.value);
        auto bytes = read_overflow(ref.first_page, ref.total_length);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto v = visit(cell.key, *bytes); !v) return v;
      }
    }
    auto moved = cursor->next(source);
    if (!moved) return std::unexpected(moved.error());
  }
  return {};
}

}  // namespace roz::txn
