#include "buffer/btree.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "page/branch_node.h"
#include "platform/bytes.h"
#include "platform/fatal.h"
#include "platform/per_thread.h"

namespace roz::buffer::btree {

namespace {

using io::StorageError;
using page::Page;
using page::PageType;
namespace leaf = page::leaf_node;
namespace branch = page::branch_node;

// Corrupt trees can make a resident descent run in circles; no real tree
// is anywhere near this deep.
constexpr std::size_t kMaxDescent = 1u << 16;

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }

bool is_type(const Page& page, PageType type) { return page.page_type_raw() == static_cast<std::uint16_t>(type); }

Bytes leaf_key(const Page& page, std::size_t i) { return leaf::cell_at(page, i).key; }

Result<void> bump_entry_count(NamedTableState& state) {
  if (state.entry_count == std::numeric_limits<std::uint64_t>::max()) return corrupted();
  ++state.entry_count;
  return {};
}

// Scratch space of splits, one per thread so that a split allocates only
// the pages it creates and the separator it returns.
struct SplitScratch {
  Page copy;
  std::vector<std::uint8_t> cell;
  struct Entry {
    const std::uint8_t* data;
    std::uint32_t size;
  };
  std::vector<Entry> entries;
  std::vector<std::size_t> prefix;
  struct BranchEntry {
    PageId child;
    Bytes key;
  };
  std::vector<BranchEntry> branch_entries;
  PagePairs renamed;
  std::vector<std::uint16_t> slots;  // the cells a batch erase removes from one leaf
};

SplitScratch& scratch() {
  thread_local constinit platform::PerThread<SplitScratch> s;
  return s.get();
}

// The split point rule shared by leaves and branches: `fits(d)` tells
// whether both halves of a split at d fit; d runs over [lo, hi].
template <typename Fits>
std::size_t choose_split(std::size_t middle, std::size_t lo, std::size_t hi, Fits fits) {
  if (middle >= lo && middle <= hi && fits(middle)) return middle;
  for (std::size_t d = std::max(middle, lo); d <= hi; ++d) {
    if (fits(d)) return d;
  }
  for (std::size_t d = std::min(middle, hi + 1); d-- > lo;) {
    if (fits(d)) return d;
  }
  return 1;
}

// Callers split the cells by measured size, so each half fits a fresh page.
void append_or_die(Page& page, Bytes cell) {
  if (!page.append_cell(cell)) platform::fatal("rebuild_cells: cell data should fit");
}

void append_branch_cell(Page& page, std::vector<std::uint8_t>& buf, PageId child, Bytes key) {
  buf.resize(branch::kCellHeaderSize + key.size());
  platform::store_le<std::uint32_t>(buf, 0, child);
  platform::store_le<std::uint16_t>(buf, 4, static_cast<std::uint16_t>(key.size()));
  if (!key.empty()) std::memcpy(buf.data() + branch::kCellHeaderSize, key.data(), key.size());
  append_or_die(page, buf);
}

bool all_right_steps(const PageMap& pages, const Path& path) {
  for (const PathStep& step : path) {
    const Page* b = pages.find(step.page);
    if (b == nullptr || step.slot != b->cell_count()) return false;
  }
  return true;
}

// Steps 4 and 5 of every leaf write: `written` tells whether the cell went
// into leaf `id` (already writable); otherwise the leaf splits.
Result<void> finish_leaf_write(TreeContext& ctx, NamedTableState& state, Bytes key, ValueType type, Bytes value,
                               Path& path, PageId id, bool written, bool is_new, bool append_candidate) {
  if (written) {
    PagePairs& renamed = scratch().renamed;
    renamed.clear();
    bool all_right = true;
    auto root = propagate(ctx, path, id, &renamed, &all_right);
    if (!root) return std::unexpected(root.error());
    state.root = *root;
    if (all_right) {
      state.rightmost_path.record(path, id);
      state.delete_path.drop();
    } else {
      state.remap_pages(renamed);
    }
    if (is_new) return bump_entry_count(state);
    return {};
  }
  state.rightmost_path.drop();
  state.delete_path.drop();
  const bool append = append_candidate && all_right_steps(ctx.pages, path);
  auto split = split_leaf(ctx, id, key, type, value, append);
  if (!split) return std::unexpected(split.error());
  auto root = propagate_split(ctx, path, id, std::move(split->separator), split->right, state.depth, append);
  if (!root) return std::unexpected(root.error());
  state.root = *root;
  if (append) state.rightmost_path.record(path, split->right);
  if (is_new) return bump_entry_count(state);
  return {};
}

}  // namespace

Result<PageId> make_writable(TreeContext& ctx, PageId id) {
  const page::SharedPage* entry = ctx.pages.entry(id);
  if (entry == nullptr) return corrupted();
  if ((*entry)->txn_id() == ctx.txn_id) return id;
  auto fresh = ctx.allocator.allocate();
  if (!fresh) return std::unexpected(fresh.error());
  auto copy = std::make_shared<Page>(**entry);
  copy->set_page_id(*fresh);
  copy->set_txn_id(ctx.txn_id);
  ctx.pages.put(*fresh, std::move(copy));
  ctx.allocator.freed().push_back(id);
  return *fresh;
}

Result<SetChildResult> set_child(TreeContext& ctx, PageId branch_id, std::size_t slot, PageId child) {
  const Page* b = ctx.pages.find(branch_id);
  if (b == nullptr) return corrupted();
  const bool right = slot >= b->cell_count();
  if (b->txn_id() == ctx.txn_id && branch::child_at(*b, slot) == child) return SetChildResult{branch_id, right};
  auto id = make_writable(ctx, branch_id);
  if (!id) return std::unexpected(id.error());
  branch::set_child(ctx.pages.mutable_page(*id), slot, child);
  return SetChildResult{*id, right};
}

Result<PageId> propagate(TreeContext& ctx, Path& path, PageId child, PagePairs* renamed, bool* all_right) {
  for (std::size_t i = path.size(); i-- > 0;) {
    auto r = set_child(ctx, path[i].page, path[i].slot, child);
    if (!r) return std::unexpected(r.error());
    if (renamed != nullptr && r->branch != path[i].page) renamed->emplace_back(path[i].page, r->branch);
    if (all_right != nullptr && !r->right_child) *all_right = false;
    path[i].page = r->branch;
    child = r->branch;
  }
  return child;
}

Result<PageId> find_leaf_path(const PageMap& pages, PageId root, std::uint16_t depth, Bytes key, Path& path) {
  path.clear();
  path.reserve(depth);
  PageId id = root;
  for (std::size_t steps = 0; steps < kMaxDescent; ++steps) {
    const Page* p = pages.find(id);
    if (p == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
    const std::uint16_t type = p->page_type_raw();
    if (type == static_cast<std::uint16_t>(PageType::Leaf)) return id;
    if (type != static_cast<std::uint16_t>(PageType::Branch)) {
      return std::unexpected(StorageError::InvalidPageType{type, id});
    }
    const std::size_t slot = branch::search(*p, key);
    path.push_back({id, slot});
    id = branch::child_at(*p, slot);
  }
  return corrupted();
}

Result<AppendOutcome> try_append(TreeContext& ctx, NamedTableState& state, Bytes key, ValueType type,
                                 Bytes value) {
  CachedPath& cached = state.rightmost_path;
  if (!cached.present) return AppendOutcome::NotApplicable;
  const PageId leaf_id = cached.leaf;
  const Page* lp = ctx.pages.find(leaf_id);
  if (lp == nullptr || !is_type(*lp, PageType::Leaf)) {
    cached.drop();
    return AppendOutcome::NotApplicable;
  }
  const std::size_t n = lp->cell_count();
  if (n == 0 || page::compare_keys(key, leaf_key(*lp, n - 1)) <= 0) return AppendOutcome::NotApplicable;

  // The path is out of the state until the append completes; an error
  // leaves it dropped.
  cached.present = false;
  Path& path = cached.steps;
  auto id = make_writable(ctx, leaf_id);
  if (!id) return std::unexpected(id.error());
  if (leaf::insert_at(ctx.pages.mutable_page(*id), n, key, type, value)) {
    if (*id != leaf_id) {
      auto root = propagate(ctx, path, *id);
      if (!root) return std::unexpected(root.error());
      state.root = *root;
    }
    if (auto bumped = bump_entry_count(state); !bumped) return std::unexpected(bumped.error());
    state.delete_path.drop();
    cached.leaf = *id;
    cached.present = true;
    return AppendOutcome::Appended;
  }
  auto split = split_leaf(ctx, *id, key, type, value, true);
  if (!split) return std::unexpected(split.error());
  auto root = propagate_split(ctx, path, *id, std::move(split->separator), split->right, state.depth, true);
  if (!root) return std::unexpected(root.error());
  state.root = *root;
  state.delete_path.drop();
  cached.leaf = split->right;
  cached.present = true;
  if (auto bumped = bump_entry_count(state); !bumped) return std::unexpected(bumped.error());
  return AppendOutcome::Appended;
}

Result<InsertResult> insert_at_leaf(TreeContext& ctx, NamedTableState& state, Bytes key, ValueType type,
                                    Bytes value, Path& path, PageId leaf_id) {
  const Page* lp = ctx.pages.find(leaf_id);
  if (lp == nullptr || !is_type(*lp, PageType::Leaf)) return corrupted();
  return store_at(ctx, state, key, type, value, path, leaf_id, leaf::search(*lp, key));
}

Result<InsertResult> store_at(TreeContext& ctx, NamedTableState& state, Bytes key, ValueType type, Bytes value,
                              Path& path, PageId leaf_id, leaf::SearchResult at) {
  const Page* lp = ctx.pages.find(leaf_id);
  if (lp == nullptr || !is_type(*lp, PageType::Leaf)) return corrupted();
  const std::size_t n = lp->cell_count();
  if (at.index > n || (at.found && at.index == n)) return corrupted();
  const bool exists = at.found;
  const std::size_t slot = at.index;
  InsertResult result{!exists, std::nullopt};
  if (exists) {
    const auto cell = leaf::cell_at(*lp, slot);
    if (cell.value_type == ValueType::Overflow) result.replaced_overflow = leaf::read_overflow_ref(cell.value).first_page;
  }
  auto id = make_writable(ctx, leaf_id);
  if (!id) return std::unexpected(id.error());
  Page& w = ctx.pages.mutable_page(*id);
  // A leaf the transaction already owns hangs below branches it owns, so an
  // overwrite within the cell leaves the path, the root and the cached
  // paths as they are.
  if (exists && *id == leaf_id && leaf::overwrite_value(w, slot, type, value)) return result;
  const bool written =
      exists ? leaf::replace_at(w, slot, key, type, value) : leaf::insert_hinted(w, slot, key, type, value);
  const bool append_candidate = !exists && slot == n;
  if (auto done = finish_leaf_write(ctx, state, key, type, value, path, *id, written, !exists, append_candidate);
      !done) {
    return std::unexpected(done.error());
  }
  return result;
}

Result<std::optional<StoredValue>> insert_if_absent(TreeContext& ctx, NamedTableState& state, Bytes key,
                                                    ValueType type, Bytes value, Path& path, PageId leaf_id) {
  const Page* lp = ctx.pages.find(leaf_id);
  if (lp == nullptr || !is_type(*lp, PageType::Leaf)) return corrupted();
  const std::size_t n = lp->cell_count();
  const auto found = leaf::search(*lp, key);
  if (found.found) {
    const auto cell = leaf::cell_at(*lp, found.index);
    if (cell.value_type != ValueType::Tombstone) {
      return StoredValue{cell.value_type, std::vector<std::uint8_t>(cell.value.begin(), cell.value.end())};
    }
  }
  auto id = make_writable(ctx, leaf_id);
  if (!id) return std::unexpected(id.error());
  Page& w = ctx.pages.mutable_page(*id);
  const bool written =
      found.found ? leaf::upsert(w, key, type, value) : leaf::insert_hinted(w, found.index, key, type, value);
  const bool append_candidate = !found.found && found.index == n;
  if (auto done = finish_leaf_write(ctx, state, key, type, value, path, *id, written, true, append_candidate);
      !done) {
    return std::unexpected(done.error());
  }
  return std::optional<StoredValue>{};
}

Result<std::size_t> update_sorted(TreeContext& ctx, NamedTableState& state, std::span<const SortedEntry> batch,
                                  const CancelToken* cancel, std::vector<std::size_t>& missing,
                                  std::vector<PageId>& replaced) {
  if (batch.empty()) return 0;
  state.rightmost_path.drop();
  state.delete_path.drop();
  Path path;
  PageId id = 0;
  auto descend = [&](Bytes key) -> Result<void> {
    auto leaf_id = find_leaf_path(ctx.pages, state.root, state.depth, key, path);
    if (!leaf_id) return std::unexpected(leaf_id.error());
    auto writable = make_writable(ctx, *leaf_id);
    if (!writable) return std::unexpected(writable.error());
    if (*writable != *leaf_id) {
      auto root = propagate(ctx, path, *writable);
      if (!root) return std::unexpected(root.error());
      state.root = *root;
    }
    id = *writable;
    return {};
  };
  if (auto d = descend(batch.front().key); !d) return std::unexpected(d.error());
  std::size_t pos = 0;
  std::size_t count = 0;
  bool after_split = false;
  // A leaf just reached is searched for the first key; the keys after it
  // follow in order, so the walk goes on from there.
  bool reached = true;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const SortedEntry& e = batch[i];
    if (is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
    const Page* lp = ctx.pages.find(id);
    if (lp == nullptr) return corrupted();
    const bool stay =
        !after_split && lp->cell_count() > 0 && page::compare_keys(e.key, leaf_key(*lp, lp->cell_count() - 1)) <= 0;
    if (!stay) {
      if (auto d = descend(e.key); !d) return std::unexpected(d.error());
      after_split = false;
      reached = true;
      lp = ctx.pages.find(id);
    }
    if (reached) {
      pos = leaf::search(*lp, e.key).index;
      reached = false;
    }
    const std::size_t n = lp->cell_count();
    int c = 1;
    while (pos < n && (c = page::compare_keys(leaf_key(*lp, pos), e.key)) < 0) ++pos;
    if (pos == n || c > 0) {
      missing.push_back(i);
      continue;
    }
    const auto cell = leaf::cell_at(*lp, pos);
    if (cell.value_type == ValueType::Overflow) replaced.push_back(leaf::read_overflow_ref(cell.value).first_page);
    ++count;
    if (leaf::replace_at(ctx.pages.mutable_page(id), pos, e.key, e.type, e.value)) {
      ++pos;
      continue;
    }
    auto split = split_leaf(ctx, id, e.key, e.type, e.value, false);
    if (!split) return std::unexpected(split.error());
    auto root = propagate_split(ctx, path, id, std::move(split->separator), split->right, state.depth, false);
    if (!root) return std::unexpected(root.error());
    state.root = *root;
    after_split = true;
  }
  return count;
}

Result<SplitResult> split_leaf(TreeContext& ctx, PageId leaf_id, Bytes key, ValueType type, Bytes value,
                               bool append) {
  const std::size_t new_size = leaf::kCellHeaderSize + 1 + key.size() + value.size();
  if (append && new_size + 2 <= kUsableBytes) {
    auto right = ctx.allocator.allocate();
    if (!right) return std::unexpected(right.error());
    auto fresh = std::make_shared<Page>(*right, PageType::Leaf, ctx.txn_id);
    // new_size was just checked against an empty leaf's usable bytes.
    if (!leaf::insert_at(*fresh, 0, key, type, value)) platform::fatal("split_leaf: one cell fits an empty leaf");
    ctx.pages.put(*right, std::move(fresh));
    return SplitResult{std::vector<std::uint8_t>(key.begin(), key.end()), *right};
  }

  SplitScratch& s = scratch();
  Page& target = ctx.pages.mutable_page(leaf_id);
  s.copy = target;
  const Page& copy = s.copy;
  s.cell = leaf::build_cell(key, type, value);
  const SplitScratch::Entry added{s.cell.data(), static_cast<std::uint32_t>(new_size)};
  const std::size_t old_n = copy.cell_count();
  const auto found = leaf::search(copy, key);
  s.entries.clear();
  for (std::size_t i = 0; i < old_n; ++i) {
    if (i == found.index) {
      s.entries.push_back(added);
      if (found.found) continue;
    }
    const std::uint16_t offset = copy.cell_pointer(i);
    s.entries.push_back({copy.bytes().data() + offset, static_cast<std::uint32_t>(leaf::cell_size(copy, offset))});
  }
  if (found.index >= old_n) s.entries.push_back(added);
  const std::size_t n = s.entries.size();
  s.prefix.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) s.prefix[i + 1] = s.prefix[i] + s.entries[i].size;
  const auto fits = [&](std::size_t d) {
    return 2 * d + s.prefix[d] <= kUsableBytes && 2 * (n - d) + s.prefix[n] - s.prefix[d] <= kUsableBytes;
  };
  const std::size_t d = n < 2 ? 1 : choose_split(n / 2, 1, n - 1, fits);

  const auto& sep_entry = s.entries[d];
  const std::uint16_t sep_len = platform::load_le<std::uint16_t>(std::span(sep_entry.data, 2), 0);
  std::vector<std::uint8_t> separator(sep_entry.data + leaf::kCellHeaderSize,
                                      sep_entry.data + leaf::kCellHeaderSize + sep_len);
  auto right = ctx.allocator.allocate();
  if (!right) return std::unexpected(right.error());

  target.reset_cell_area();
  for (std::size_t i = 0; i < d; ++i) append_or_die(target, Bytes(s.entries[i].data, s.entries[i].size));
  auto fresh = std::make_shared<Page>(*right, PageType::Leaf, ctx.txn_id);
  for (std::size_t i = d; i < n; ++i) append_or_die(*fresh, Bytes(s.entries[i].data, s.entries[i].size));
  ctx.pages.put(*right, std::move(fresh));
  return SplitResult{std::move(separator), *right};
}

Result<PageId> propagate_split(TreeContext& ctx, Path& path, PageId left, std::vector<std::uint8_t> separator,
                               PageId right, std::uint16_t& depth, bool keep_path) {
  bool pending = true;
  PageId child = left;
  for (std::size_t i = path.size(); i-- > 0;) {
    const std::size_t slot = path[i].slot;
    if (!pending) {
      auto r = set_child(ctx, path[i].page, slot, child);
      if (!r) return std::unexpected(r.error());
      path[i].page = r->branch;
      child = r->branch;
      continue;
    }
    auto writable = make_writable(ctx, path[i].page);
    if (!writable) return std::unexpected(writable.error());
    const PageId b = *writable;
    Page& bp = ctx.pages.mutable_page(b);
    if (branch::insert_separator(bp, slot, left, separator, right)) {
      pending = false;
      path[i] = {b, keep_path ? slot + 1 : slot};
      child = b;
      continue;
    }

    // Split the branch: splice the separator into its entries, then cut at
    // the median, which moves up.
    SplitScratch& s = scratch();
    s.copy = bp;
    const Page& copy = s.copy;
    const std::size_t old_n = copy.cell_count();
    s.branch_entries.clear();
    for (std::size_t j = 0; j < old_n; ++j) {
      const auto cell = branch::cell_at(copy, j);
      s.branch_entries.push_back({cell.child, cell.key});
    }
    PageId combined_right = copy.right_child();
    const Bytes sep(separator);
    if (slot < old_n) {
      const Bytes moved_key = s.branch_entries[slot].key;
      s.branch_entries[slot] = {left, sep};
      s.branch_entries.insert(s.branch_entries.begin() + static_cast<std::ptrdiff_t>(slot) + 1, {right, moved_key});
    } else {
      s.branch_entries.push_back({left, sep});
      combined_right = right;
    }
    const std::size_t n = s.branch_entries.size();
    s.prefix.assign(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j) {
      s.prefix[j + 1] = s.prefix[j] + s.branch_entries[j].key.size() + branch::kCellHeaderSize;
    }
    const auto fits = [&](std::size_t m) {
      return 2 * m + s.prefix[m] <= kUsableBytes &&
             2 * (n - m - 1) + s.prefix[n] - s.prefix[m + 1] <= kUsableBytes;
    };
    const std::size_t m = n < 3 ? 1 : choose_split(n / 2, 1, n - 2, fits);
    const auto median = s.branch_entries[m];
    std::vector<std::uint8_t> up(median.key.begin(), median.key.end());
    auto fresh_id = ctx.allocator.allocate();
    if (!fresh_id) return std::unexpected(fresh_id.error());

    std::vector<std::uint8_t>& buf = s.cell;
    bp.reset_cell_area();
    for (std::size_t j = 0; j < m; ++j) append_branch_cell(bp, buf, s.branch_entries[j].child, s.branch_entries[j].key);
    bp.set_right_child(median.child);
    auto fresh = std::make_shared<Page>(*fresh_id, PageType::Branch, ctx.txn_id);
    for (std::size_t j = m + 1; j < n; ++j) {
      append_branch_cell(*fresh, buf, s.branch_entries[j].child, s.branch_entries[j].key);
    }
    fresh->set_right_child(combined_right);
    const std::uint16_t fresh_cells = fresh->cell_count();
    ctx.pages.put(*fresh_id, std::move(fresh));

    separator = std::move(up);
    left = b;
    right = *fresh_id;
    path[i] = keep_path ? PathStep{right, fresh_cells} : PathStep{b, slot};
    child = b;
  }
  if (!pending) return child;

  auto root_id = ctx.allocator.allocate();
  if (!root_id) return std::unexpected(root_id.error());
  if (depth == std::numeric_limits<std::uint16_t>::max()) return corrupted();
  auto root = std::make_shared<Page>(*root_id, PageType::Branch, ctx.txn_id);
  append_branch_cell(*root, scratch().cell, left, separator);
  root->set_right_child(right);
  ctx.pages.put(*root_id, std::move(root));
  ++depth;
  if (keep_path) path.insert(path.begin(), PathStep{*root_id, 1});
  return *root_id;
}

Result<DeleteResult> delete_at_leaf(TreeContext& ctx, NamedTableState& state, Bytes key, Path& path,
                                    PageId leaf_id) {
  state.rightmost_path.drop();
  state.delete_path.drop();
  const Page* lp = ctx.pages.find(leaf_id);
  if (lp == nullptr || !is_type(*lp, PageType::Leaf)) return corrupted();
  const auto found = leaf::search(*lp, key);
  if (!found.found) return DeleteResult{false, std::nullopt};
  DeleteResult result{true, std::nullopt};
  const auto cell = leaf::cell_at(*lp, found.index);
  if (cell.value_type == ValueType::Overflow) result.overflow_head = leaf::read_overflow_ref(cell.value).first_page;
  auto id = make_writable(ctx, leaf_id);
  if (!id) return std::unexpected(id.error());
  leaf::delete_at(ctx.pages.mutable_page(*id), found.index);
  if (auto settled = settle_leaf_delete(ctx, state, path, *id); !settled) return std::unexpected(settled.error());
  return result;
}

namespace {

// settle_leaf_delete after `removed` cells left the leaf.
Result<void> settle_leaf(TreeContext& ctx, NamedTableState& state, Path& path, PageId leaf_id, std::size_t removed) {
  const Page* lp = ctx.pages.find(leaf_id);
  if (lp == nullptr) return corrupted();
  if (state.entry_count < removed) return corrupted();
  if (lp->cell_count() > 0 || path.empty()) {
    auto root = propagate(ctx, path, leaf_id);
    if (!root) return std::unexpected(root.error());
    state.root = *root;
    state.entry_count -= removed;
    state.delete_path.record(path, leaf_id);
    return {};
  }
  ctx.allocator.freed().push_back(leaf_id);
  ctx.pages.erase(leaf_id);
  auto root = remove_child(ctx, path, state.depth);
  if (!root) return std::unexpected(root.error());
  state.root = *root;
  state.entry_count -= removed;
  return {};
}

}  // namespace

Result<void> settle_leaf_delete(TreeContext& ctx, NamedTableState& state, Path& path, PageId leaf_id) {
  return settle_leaf(ctx, state, path, leaf_id, 1);
}

Result<LeafErase> erase_leaf_run(TreeContext& ctx, NamedTableState& state, std::span<const Bytes> keys, Path& path,
                                 PageId leaf_id, std::vector<PageId>& overflow_heads) {
  state.rightmost_path.drop();
  state.delete_path.drop();
  const Page* lp = ctx.pages.find(leaf_id);
  if (lp == nullptr || !is_type(*lp, PageType::Leaf)) return corrupted();
  const std::size_t n = lp->cell_count();
  if (keys.empty() || n == 0) return LeafErase{keys.empty() ? 0u : 1u, 0};
  std::vector<std::uint16_t>& slots = scratch().slots;
  slots.clear();
  // A merge of the run with the leaf's cells, from where the first key
  // would lie. Each cell it passes is decoded once (`cell` is the one at
  // `pos` while `decoded` is set): a key absent from the leaf meets the
  // same cell again. A key the merge carries past the last cell lies above
  // it, so it belongs to a later leaf, unless it is the run's first.
  std::size_t pos = leaf::search(*lp, keys.front()).index;
  std::size_t consumed = 0;
  leaf::Cell cell{};
  bool decoded = false;
  for (; consumed < keys.size(); ++consumed) {
    const Bytes key = keys[consumed];
    int c = 1;
    for (; pos < n; ++pos, decoded = false) {
      if (!decoded) cell = leaf::cell_at(*lp, pos);
      decoded = true;
      if ((c = page::compare_keys(cell.key, key)) >= 0) break;
    }
    if (pos == n) {
      if (consumed == 0) consumed = 1;
      break;
    }
    if (c != 0) continue;
    if (cell.value_type == ValueType::Overflow) overflow_heads.push_back(leaf::read_overflow_ref(cell.value).first_page);
    decoded = false;
    slots.push_back(static_cast<std::uint16_t>(pos));
    ++pos;
  }
  if (slots.empty()) return LeafErase{consumed, 0};
  auto id = make_writable(ctx, leaf_id);
  if (!id) return std::unexpected(id.error());
  leaf::delete_slots(ctx.pages.mutable_page(*id), slots);
  if (auto settled = settle_leaf(ctx, state, path, *id, slots.size()); !settled) {
    return std::unexpected(settled.error());
  }
  return LeafErase{consumed, slots.size()};
}

Result<PageId> remove_child(TreeContext& ctx, Path& path, std::uint16_t& depth) {
  if (path.empty()) return corrupted();
  const PathStep step = path.back();
  const Page* bp = ctx.pages.find(step.page);
  if (bp == nullptr || !is_type(*bp, PageType::Branch)) return corrupted();
  if (step.slot >= bp->cell_count() && bp->cell_count() == 0) return corrupted();
  auto id = make_writable(ctx, step.page);
  if (!id) return std::unexpected(id.error());
  Page& w = ctx.pages.mutable_page(*id);
  branch::remove_child(w, step.slot);
  path.pop_back();
  const bool emptied = w.cell_count() == 0;
  const PageId only_child = w.right_child();
  if (path.empty()) {
    if (!emptied) return *id;
    ctx.allocator.freed().push_back(*id);
    ctx.pages.erase(*id);
    depth = std::max<std::uint16_t>(1, static_cast<std::uint16_t>(depth - 1));
    return only_child;
  }
  if (!emptied) return propagate(ctx, path, *id);
  // Splice: the grandparent points straight at the only grandchild.
  ctx.allocator.freed().push_back(*id);
  ctx.pages.erase(*id);
  return propagate(ctx, path, only_child);
}

Result<bool> erase(TreeContext& ctx, NamedTableState& state, Bytes key) {
  Path path;
  auto leaf_id = find_leaf_path(ctx.pages, state.root, state.depth, key, path);
  if (!leaf_id) return std::unexpected(leaf_id.error());
  auto r = delete_at_leaf(ctx, state, key, path, *leaf_id);
  if (!r) return std::unexpected(r.error());
  return r->existed;
}

Result<std::optional<StoredValue>> get_resident(const PageMap& pages, PageId root, Bytes key) {
  PageId id = root;
  for (std::size_t steps = 0; steps < kMaxDescent; ++steps) {
    const Page* p = pages.find(id);
    if (p == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
    const std::uint16_t type = p->page_type_raw();
    if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      id = branch::child_at(*p, branch::search(*p, key));
      continue;
    }
    if (type != static_cast<std::uint16_t>(PageType::Leaf)) {
      return std::unexpected(StorageError::InvalidPageType{type, id});
    }
    const auto found = leaf::search(*p, key);
    if (!found.found) return std::optional<StoredValue>{};
    const auto cell = leaf::cell_at(*p, found.index);
    return StoredValue{cell.value_type, std::vector<std::uint8_t>(cell.value.begin(), cell.value.end())};
  }
  return corrupted();
}

}  // namespace roz::buffer::btree
