#include "txn/write_txn.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "buffer/pool.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "platform/fatal.h"
#include "platform/fault_injection.h"
#include "txn/fault_sites.h"
#include "txn/overflow_chain.h"
#include "txn/read_counters.h"

namespace roz::txn {

namespace btree = buffer::btree;
using page::Page;
using page::PageType;

namespace {

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }
std::unexpected<StorageError> interrupted() { return std::unexpected(StorageError(StorageError::Interrupted{})); }

std::expected<void, StorageError> check_limits(Bytes key, Bytes value) {
  if (key.size() > btree::kMaxKeyLength) {
    return std::unexpected(StorageError::KeyTooLarge{key.size(), btree::kMaxKeyLength});
  }
  if (value.size() > btree::kMaxValueLength) {
    return std::unexpected(StorageError::ValueTooLarge{value.size(), btree::kMaxValueLength});
  }
  return {};
}

Bytes leaf_key(const Page& page, std::size_t i) { return page::leaf_node::cell_at(page, i).key; }

// Table epochs are drawn from one counter for every transaction, so that a
// handle taken in one transaction never matches another's epoch.
std::atomic<std::uint64_t> next_table_epoch{1};
std::uint64_t fresh_table_epoch() { return next_table_epoch.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

WriteTxn::WriteTxn(std::shared_ptr<TxnManager> manager, std::shared_ptr<const CommitSlot> base, TxnId txn_id,
                   buffer::FreeList free_list, buffer::PageMap pages)
    : manager_(std::move(manager)),
      base_slot_(std::move(base)),
      allocator_(std::move(free_list), base_slot_->high_water_mark),
      default_tree_(NamedTableState::loaded(base_slot_->root, base_slot_->tree_depth, base_slot_->entry_count)),
      pages_(std::move(pages)),
      first_txn_id_(txn_id),
      txn_id_(txn_id),
      table_epoch_(fresh_table_epoch()) {}

WriteTxn::WriteTxn(WriteTxn&& other) noexcept
    : manager_(std::move(other.manager_)),
      base_slot_(std::move(other.base_slot_)),
      allocator_(std::move(other.allocator_)),
      ddl_records_(std::move(other.ddl_records_)),
      default_tree_(std::move(other.default_tree_)),
      catalog_(std::move(other.catalog_)),
      pages_(std::move(other.pages_)),
      tables_(std::move(other.tables_)),
      table_baselines_(std::move(other.table_baselines_)),
      verified_keys_(std::move(other.verified_keys_)),
      first_txn_id_(other.first_txn_id_),
      txn_id_(other.txn_id_),
      cancel_(std::move(other.cancel_)),
      read_budget_(std::move(other.read_budget_)),
      change_count_(other.change_count_),
      committed_(other.committed_),
      catalog_dirty_(other.catalog_dirty_),
      refresh_requested_(other.refresh_requested_),
      moved_from_(std::exchange(other.moved_from_, true)),
      table_epoch_(other.table_epoch_),
      state_(other.state_) {}

WriteTxn::~WriteTxn() {
  if (!moved_from_ && !committed_) manager_->release_writer();
}

std::expected<void, StorageError> WriteTxn::usable() const {
  switch (state_) {
    case WriteTxnState::Interrupted: return interrupted();
    case WriteTxnState::IdSpaceExhausted: return std::unexpected(StorageError::TxnIdExhausted{});
    case WriteTxnState::Failed: return std::unexpected(StorageError::TransactionFailed{});
    case WriteTxnState::Active: break;
  }
  if (cancelled()) return interrupted();
  return {};
}

std::optional<StorageError> WriteTxn::spoiled_refusal() const {
  switch (state_) {
    case WriteTxnState::Failed: return StorageError::TransactionFailed{false, true};
    case WriteTxnState::Interrupted: return StorageError::TransactionFailed{true, true};
    case WriteTxnState::IdSpaceExhausted:
    case WriteTxnState::Active: break;
  }
  return std::nullopt;
}

void WriteTxn::record_failure(const StorageError& error) {
  if (state_ != WriteTxnState::Active) return;
  if (error.is<StorageError::TxnIdExhausted>()) {
    state_ = WriteTxnState::IdSpaceExhausted;
  } else if (error.is<StorageError::Interrupted>()) {
    state_ = WriteTxnState::Interrupted;
  } else {
    state_ = WriteTxnState::Failed;
  }
}

NamedTableState& WriteTxn::loaded_table(Bytes name) {
  const auto it = tables_.find(name_view(name));
  // Called only after load_table() succeeded for the name, which put it in
  // the map; tables leave the map only at drop, after which no one asks.
  if (it == tables_.end()) platform::fatal("WriteTxn: a loaded table is in the table map");
  return it->second;
}

std::expected<NamedTableState*, StorageError> WriteTxn::writable_table(Bytes name) {
  if (const auto it = tables_.find(name_view(name)); it != tables_.end()) return &it->second;
  if (auto e = ensure_table(name); !e) return std::unexpected(e.error());
  return &loaded_table(name);
}

const NamedTableState* WriteTxn::table_state(Bytes name) const {
  const auto it = tables_.find(name_view(name));
  return it == tables_.end() ? nullptr : &it->second;
}

void WriteTxn::forget_verified(Bytes table) {
  if (!verified_keys_.empty()) {
    if (const auto it = verified_keys_.find(name_view(table)); it != verified_keys_.end()) verified_keys_.erase(it);
  }
}

// Pages ---------------------------------------------------------------------

std::expected<page::SharedPage, StorageError> WriteTxn::fetch_page(PageId id) {
  if (id >= base_slot_->high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
  if (auto hit = manager_->cached_page(id)) {
    if (hit->page_id() != id || hit->txn_id() > base_slot_->txn_id) return corrupted();
    return hit;
  }
  auto loaded = manager_->load_uncached(id);
  if (!loaded) return loaded;
  if ((*loaded)->txn_id() > base_slot_->txn_id) return corrupted();
  return loaded;
}

std::expected<void, StorageError> WriteTxn::load_page(PageId id) {
  if (pages_.contains(id)) return {};
  auto p = fetch_page(id);
  if (!p) return std::unexpected(p.error());
  pages_.insert(id, std::move(*p));
  return {};
}

// Tables --------------------------------------------------------------------

std::expected<void, StorageError> WriteTxn::ensure_table(Bytes name) {
  if (auto u = usable(); !u) return u;
  if (tables_.contains(name_view(name))) return {};
  if (auto c = ensure_catalog(); !c) return c;
  auto entry = catalog_entry(name);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || (*entry)->type == ValueType::Tombstone) {
    return std::unexpected(StorageError::TableNotFound{name_text(name)});
  }
  if ((*entry)->type != ValueType::Inline) return corrupted();
  auto d = TableDescriptor::decode((*entry)->bytes);
  if (!d) return corrupted();
  if (auto c = manager_->check_name_collision(name, cancel_.get()); !c) return c;
  const auto& slot_tables = base_slot_->named_tables;
  const auto count = CommitSlot::find_named_table(slot_tables, name);
  if (const auto root_depth = CommitSlot::find_table_root(slot_tables, name)) {
    if (!count) return corrupted();
    d->root = root_depth->first;
    d->tree_depth = root_depth->second;
    d->entry_count = *count;
  } else if (count) {
    d->entry_count = *count;
  }
  const std::string key(name_view(name));
  table_baselines_.insert_or_assign(key, std::make_pair(d->root, d->tree_depth));
  tables_.insert_or_assign(key, NamedTableState::loaded(d->root, d->tree_depth, d->entry_count));
  return usable();
}

std::expected<void, StorageError> WriteTxn::create_table(Bytes name) {
  if (auto u = usable(); !u) return u;
  verified_keys_.clear();
  if (auto c = ensure_catalog(); !c) return c;
  if (tables_.contains(name_view(name))) return std::unexpected(StorageError::TableAlreadyExists{name_text(name)});
  auto entry = catalog_entry(name);
  if (!entry) return std::unexpected(entry.error());
  if (*entry && (*entry)->type != ValueType::Tombstone) {
    return std::unexpected(StorageError::TableAlreadyExists{name_text(name)});
  }
  if (auto c = check_name_hash(name, std::nullopt); !c) return c;
  auto id = allocator_.allocate();
  if (!id) return std::unexpected(id.error());
  pages_.put(*id, Page(*id, PageType::Leaf, txn_id_));
  tables_.insert_or_assign(std::string(name_view(name)), NamedTableState::fresh(*id));
  catalog_dirty_ = true;
  return finish_void();
}

std::expected<void, StorageError> WriteTxn::drop_table(Bytes name) {
  if (auto u = usable(); !u) return u;
  forget_verified(name);
  if (auto e = ensure_table(name); !e) return e;
  if (auto c = ensure_catalog(); !c) return c;
  const NamedTableState state = loaded_table(name);
  if (auto entry = catalog_entry(name); !entry) return std::unexpected(entry.error());
  if (auto f = free_tree(state.root); !f) return f;
  tables_.erase(tables_.find(name_view(name)));
  table_epoch_ = fresh_table_epoch();
  auto ctx = tree_ctx();
  if (auto d = recorded(btree::erase(ctx, *catalog_, name)); !d) return std::unexpected(d.error());
  catalog_dirty_ = true;
  return finish_void();
}

std::expected<void, StorageError> WriteTxn::rename_table(Bytes old_name, Bytes new_name) {
  if (auto u = usable(); !u) return u;
  verified_keys_.clear();
  if (auto e = ensure_table(old_name); !e) return e;
  if (tables_.contains(name_view(new_name))) {
    return std::unexpected(StorageError::TableAlreadyExists{name_text(new_name)});
  }
  if (auto c = ensure_catalog(); !c) return c;
  auto entry = catalog_entry(new_name);
  if (!entry) return std::unexpected(entry.error());
  if (*entry && (*entry)->type != ValueType::Tombstone) {
    return std::unexpected(StorageError::TableAlreadyExists{name_text(new_name)});
  }
  if (auto c = check_name_hash(new_name, old_name); !c) return c;
  if (auto old_entry = catalog_entry(old_name); !old_entry) return std::unexpected(old_entry.error());
  auto node = tables_.extract(tables_.find(name_view(old_name)));
  node.key() = std::string(name_view(new_name));
  tables_.insert(std::move(node));
  table_epoch_ = fresh_table_epoch();
  // The new name's catalog entry is gone (or never was): a baseline left
  // from an earlier load under that name, e.g. a rename back to it, must
  // not make the commit skip writing the descriptor.
  if (const auto it = table_baselines_.find(name_view(new_name)); it != table_baselines_.end()) {
    table_baselines_.erase(it);
  }
  auto ctx = tree_ctx();
  if (auto d = recorded(btree::erase(ctx, *catalog_, old_name)); !d) return std::unexpected(d.error());
  catalog_dirty_ = true;
  return finish_void();
}

std::expected<std::uint64_t, StorageError> WriteTxn::clear_table(Bytes name) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  forget_verified(name);
  if (auto e = ensure_table(name); !e) return std::unexpected(e.error());
  const NamedTableState state = loaded_table(name);
  if (auto f = free_tree(state.root); !f) return std::unexpected(f.error());
  auto id = recorded(allocator_.allocate());
  if (!id) return std::unexpected(id.error());
  pages_.put(*id, Page(*id, PageType::Leaf, txn_id_));
  loaded_table(name) = NamedTableState::fresh(*id);
  return finish(state.entry_count);
}

std::expected<std::uint64_t, StorageError> WriteTxn::table_len(Bytes name) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto e = ensure_table(name); !e) return std::unexpected(e.error());
  if (auto u = usable(); !u) return std::unexpected(u.error());
  return loaded_table(name).entry_count;
}

std::expected<std::optional<std::pair<PageId, TxnId>>, StorageError> WriteTxn::table_identity(Bytes name) {
  using Identity = std::optional<std::pair<PageId, TxnId>>;
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto e = ensure_table(name); !e) {
    if (e.error().is<StorageError::TableNotFound>()) return Identity{};
    return std::unexpected(e.error());
  }
  const PageId root = loaded_table(name).root;
  if (auto l = load_page(root); !l) return std::unexpected(l.error());
  if (auto u = usable(); !u) return std::unexpected(u.error());
  return Identity(std::make_pair(root, pages_.find(root)->txn_id()));
}

std::expected<void, StorageError> WriteTxn::refresh_tables(std::span<const std::vector<std::uint8_t>> names) {
  if (auto u = usable(); !u) return u;
  for (const auto& name : names) {
    if (auto e = ensure_table(name); !e) return e;
  }
  for (const auto& name : names) {
    if (const auto it = table_baselines_.find(name_view(name)); it != table_baselines_.end()) {
      table_baselines_.erase(it);
    }
    catalog_dirty_ = true;
    ++change_count_;
    if (cancelled()) {
      if (state_ == WriteTxnState::Active) state_ = WriteTxnState::Interrupted;
      return interrupted();
    }
  }
  refresh_requested_ = true;
  return finish_void();
}

std::expected<void, StorageError> WriteTxn::set_node_id(std::span<const std::uint8_t, 8> id) {
  if (auto u = usable(); !u) return u;
  const Bytes key = name_bytes(kNodeIdKey);
  auto ctx = tree_ctx();
  auto appended = recorded(btree::try_append(ctx, default_tree_, key, ValueType::Inline, id));
  if (!appended) return std::unexpected(appended.error());
  if (*appended == btree::AppendOutcome::NotApplicable) {
    auto leaf = find_leaf_path(default_tree_.root, key, scratch_path_);
    if (!leaf) return std::unexpected(leaf.error());
    std::optional<InsertLocation> location(InsertLocation{scratch_path_, *leaf});
    std::optional<PageId> replaced;
    auto r = recorded(stage_insert(default_tree_, key, ValueType::Inline, id, location, replaced));
    if (!r) return std::unexpected(r.error());
    if (replaced) {
      if (auto f = recorded(free_overflow_chain(*replaced)); !f) return f;
    }
  }
  return finish_void();
}

// Keys ----------------------------------------------------------------------

std::expected<std::optional<std::tuple<PageId, std::uint16_t, FoundValue>>, StorageError> WriteTxn::leaf_lookup(
    PageId leaf, Bytes key) const {
  using Found = std::optional<std::tuple<PageId, std::uint16_t, FoundValue>>;
  const Page* lp = pages_.find(leaf);
  if (lp == nullptr) return std::unexpected(StorageError::PageOutOfBounds{leaf});
  const auto at = page::leaf_node::search(*lp, key);
  if (!at.found) return Found{};
  const auto cell = page::leaf_node::cell_at(*lp, at.index);
  return Found(std::make_tuple(leaf, static_cast<std::uint16_t>(at.index),
                               FoundValue{cell.value_type, std::vector<std::uint8_t>(cell.value.begin(), cell.value.end())}));
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> WriteTxn::materialize_value(FoundValue found) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  switch (found.type) {
    case ValueType::Inline:
      if (auto c = charge(read_budget_, found.bytes.size()); !c) return std::unexpected(c.error());
      return Out(std::move(found.bytes));
    case ValueType::Overflow: {
      const auto ref = page::leaf_node::read_overflow_ref(found.bytes);
      auto bytes = read_overflow(ref.first_page, ref.total_length);
      if (!bytes) return std::unexpected(bytes.error());
      return Out(std::move(*bytes));
    }
    case ValueType::Tombstone: break;
  }
  return Out{};
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> WriteTxn::get(Bytes table, Bytes key) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto e = ensure_table(table); !e) return std::unexpected(e.error());
  const PageId root = loaded_table(table).root;
  auto leaf = find_leaf(root, key);
  if (!leaf) return std::unexpected(leaf.error());
  auto found = leaf_lookup(*leaf, key);
  if (!found) return std::unexpected(found.error());
  std::optional<std::vector<std::uint8_t>> value;
  if (*found) {
    auto m = materialize_value(std::move(std::get<2>(**found)));
    if (!m) return std::unexpected(m.error());
    value = std::move(*m);
  }
  if (auto u = usable(); !u) return std::unexpected(u.error());
  return value;
}

std::expected<bool, StorageError> WriteTxn::stage_insert(NamedTableState& state, Bytes key, ValueType type,
                                                         Bytes value, std::optional<InsertLocation>& location,
                                                         std::optional<PageId>& replaced_overflow) {
  auto ctx = tree_ctx();
  if (!location) {
    auto appended = btree::try_append(ctx, state, key, type, value);
    if (!appended) return std::unexpected(appended.error());
    // No location means the key lies beyond the last key of the loaded
    // rightmost leaf, with no write between, so try_append takes it.
    if (*appended != btree::AppendOutcome::Appended) {
      platform::fatal("staging an inline value preserves the loaded append path");
    }
    return true;
  }
  auto r = btree::insert_at_leaf(ctx, state, key, type, value, location->path, location->leaf);
  if (!r) return std::unexpected(r.error());
  replaced_overflow = r->replaced_overflow;
  return r->inserted_new;
}

std::expected<bool, StorageError> WriteTxn::insert_into(NamedTableState& state, Bytes key, Bytes value) {
  platform::fault_point(kInsertFaultSite);
  if (value.size() <= btree::kMaxInlineValue) {
    auto ctx = tree_ctx();
    auto appended = recorded(btree::try_append(ctx, state, key, ValueType::Inline, value));
    if (!appended) return std::unexpected(appended.error());
    if (*appended == btree::AppendOutcome::Appended) return true;
  }
  auto leaf = find_leaf_path(state.root, key, scratch_path_);
  if (!leaf) return std::unexpected(leaf.error());
  auto staged = stage_value(value);
  if (!staged) return std::unexpected(staged.error());
  std::optional<PageId> replaced;
  std::optional<InsertLocation> location;
  location.emplace();
  location->path.swap(scratch_path_);
  location->leaf = *leaf;
  const Bytes stored = staged->type == ValueType::Inline ? value : Bytes(staged->bytes);
  auto r = recorded(stage_insert(state, key, staged->type, stored, location, replaced));
  scratch_path_.swap(location->path);
  if (!r) return r;
  if (replaced) {
    if (auto f = recorded(free_overflow_chain(*replaced)); !f) return std::unexpected(f.error());
  }
  return r;
}

std::expected<bool, StorageError> WriteTxn::insert(Bytes table, Bytes key, Bytes value, bool forget) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto l = check_limits(key, value); !l) return std::unexpected(l.error());
  if (forget) forget_verified(table);
  auto state = writable_table(table);
  if (!state) return std::unexpected(state.error());
  auto r = insert_into(**state, key, value);
  if (!r) return r;
  return finish(*r);
}

std::expected<TableHandle, StorageError> WriteTxn::table_handle(Bytes table) {
  if (auto e = ensure_table(table); !e) return std::unexpected(e.error());
  TableHandle handle;
  handle.name_.assign(name_view(table));
  handle.state_ = &loaded_table(table);
  handle.epoch_ = table_epoch_;
  return handle;
}

std::expected<bool, StorageError> WriteTxn::insert(TableHandle& table, Bytes key, Bytes value) {
  if (table.epoch_ != table_epoch_) {
    auto r = insert(table.name(), key, value);
    if (r) {
      table.state_ = &loaded_table(table.name());
      table.epoch_ = table_epoch_;
    }
    return r;
  }
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto l = check_limits(key, value); !l) return std::unexpected(l.error());
  forget_verified(table.name());
  auto r = insert_into(*table.state_, key, value);
  if (!r) return r;
  return finish(*r);
}

std::expected<WriteTxn::KeyOutcome, StorageError> WriteTxn::update_key(Bytes table, Bytes key,
                                                                     std::optional<Bytes> absent,
                                                                     std::vector<std::uint8_t>& value,
                                                                     const KeyUpdate& update) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto l = check_limits(key, absent.value_or(Bytes{})); !l) return std::unexpected(l.error());
  auto writable = writable_table(table);
  if (!writable) return std::unexpected(writable.error());
  NamedTableState& state = **writable;
  auto ctx = tree_ctx();
  if (state.rightmost_path.present) {
    // Beyond the last key of the loaded rightmost leaf the key is absent,
    // and a new inline value appends without a descent.
    const Page* lp = pages_.find(state.rightmost_path.leaf);
    if (lp != nullptr && lp->page_type_raw() == static_cast<std::uint16_t>(PageType::Leaf) && lp->cell_count() > 0 &&
        page::compare_keys(key, leaf_key(*lp, lp->cell_count() - 1)) > 0) {
      if (!absent) return KeyOutcome::Absent;
      if (absent->size() <= btree::kMaxInlineValue) {
        forget_verified(table);
        auto appended = recorded(btree::try_append(ctx, state, key, ValueType::Inline, *absent));
        if (!appended) return std::unexpected(appended.error());
        if (*appended == btree::AppendOutcome::Appended) return finish(KeyOutcome::Inserted);
      }
    }
  }
  auto leaf = find_leaf_path(state.root, key, scratch_path_);
  if (!leaf) return std::unexpected(leaf.error());
  const page::leaf_node::SearchResult at = page::leaf_node::search(*pages_.find(*leaf), key);
  const auto cell = at.found ? std::optional(page::leaf_node::cell_at(*pages_.find(*leaf), at.index)) : std::nullopt;
  KeyOutcome outcome = KeyOutcome::Inserted;
  Bytes stored;
  if (cell && cell->value_type != ValueType::Tombstone) {
    if (cell->value_type == ValueType::Overflow) {
      const auto ref = page::leaf_node::read_overflow_ref(cell->value);
      auto bytes = read_overflow(ref.first_page, ref.total_length);
      if (!bytes) return std::unexpected(bytes.error());
      value = std::move(*bytes);
    } else {
      if (auto c = charge(read_budget_, cell->value.size()); !c) return std::unexpected(c.error());
      value.assign(cell->value.begin(), cell->value.end());
    }
    const KeyStep step = update(value);
    if (step == KeyStep::Abort) return KeyOutcome::Aborted;
    if (step == KeyStep::Keep) {
      if (auto u = usable(); !u) return std::unexpected(u.error());
      return KeyOutcome::Kept;
    }
    if (auto l = check_limits(key, value); !l) return std::unexpected(l.error());
    outcome = KeyOutcome::Replaced;
    stored = value;
  } else if (absent) {
    stored = *absent;
  } else {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    return KeyOutcome::Absent;
  }
  forget_verified(table);
  auto staged = stage_value(stored);
  if (!staged) return std::unexpected(staged.error());
  if (staged->type == ValueType::Overflow) stored = staged->bytes;
  auto r = recorded(btree::store_at(ctx, state, key, staged->type, stored, scratch_path_, *leaf, at));
  if (!r) return std::unexpected(r.error());
  if (r->replaced_overflow) {
    if (auto f = recorded(free_overflow_chain(*r->replaced_overflow)); !f) return std::unexpected(f.error());
  }
  return finish(outcome);
}

// insert_new is the write every new table row of the INSERT path goes
// through (and insert_if_absent's first step). A present key costs its
// descent and nothing more: nothing is staged or read back, so a duplicate
// of a row whose value lives in an overflow chain never assembles that
// chain nor charges the read budget. The leaf is searched before anything is
// staged: a taken key is a DO NOTHING upsert's usual case.
std::expected<bool, StorageError> WriteTxn::insert_new(Bytes table, Bytes key, Bytes value) {
  platform::fault_point(kInsertFaultSite);
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto l = check_limits(key, value); !l) return std::unexpected(l.error());
  // A table that is written loses the parent keys its foreign-key checks
  // verified.
  forget_verified(table);
  auto writable = writable_table(table);
  if (!writable) return std::unexpected(writable.error());
  NamedTableState& state = **writable;
  auto ctx = tree_ctx();
  if (value.size() <= btree::kMaxInlineValue) {
    auto appended = recorded(btree::try_append(ctx, state, key, ValueType::Inline, value));
    if (!appended) return std::unexpected(appended.error());
    if (*appended == btree::AppendOutcome::Appended) return finish(true);
  }
  auto leaf = find_leaf_path(state.root, key, scratch_path_);
  if (!leaf) return std::unexpected(leaf.error());
  const page::Page& lp = *pages_.find(*leaf);
  const page::leaf_node::SearchResult at = page::leaf_node::search(lp, key);
  if (at.found && page::leaf_node::cell_at(lp, at.index).value_type != ValueType::Tombstone) {
    return finish(false, false);
  }
  auto staged = stage_value(value);
  if (!staged) return std::unexpected(staged.error());
  const Bytes stored = staged->type == ValueType::Inline ? value : Bytes(staged->bytes);
  if (at.found) {
    // A tombstone under the key is replaced as a new entry.
    auto replaced = recorded(btree::insert_if_absent(ctx, state, key, staged->type, stored, scratch_path_, *leaf));
    if (!replaced) return std::unexpected(replaced.error());
    return finish(true);
  }
  auto r = recorded(btree::store_at(ctx, state, key, staged->type, stored, scratch_path_, *leaf, at));
  if (!r) return std::unexpected(r.error());
  return finish(true);
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> WriteTxn::insert_if_absent(Bytes table,
                                                                                                 Bytes key,
                                                                                                 Bytes value) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  auto inserted = insert_new(table, key, value);
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted) return Out{};
  // Taken: the live value is read by a second descent, which only the
  // general DO UPDATE path pays.
  auto present = recorded(get(table, key));
  if (!present) return present;
  if (!*present) return std::unexpected(StorageError(StorageError::DatabaseCorrupted{}));
  return finish(std::move(*present), false);
}

std::expected<bool, StorageError> WriteTxn::erase(Bytes table, Bytes key) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  forget_verified(table);
  auto writable = writable_table(table);
  if (!writable) return std::unexpected(writable.error());
  NamedTableState& state = **writable;
  auto ctx = tree_ctx();
  bool existed = false;
  std::optional<PageId> overflow_head;
  bool general = true;
  if (state.delete_path.present) {
    const PageId leaf_id = state.delete_path.leaf;
    const Page* lp = pages_.find(leaf_id);
    if (lp == nullptr || lp->page_type_raw() != static_cast<std::uint16_t>(PageType::Leaf) ||
        lp->cell_count() == 0) {
      state.delete_path.drop();
    } else if (page::compare_keys(key, leaf_key(*lp, 0)) >= 0 &&
               page::compare_keys(key, leaf_key(*lp, lp->cell_count() - 1)) <= 0) {
      general = false;
      const auto found = page::leaf_node::search(*lp, key);
      if (found.found) {
        existed = true;
        const auto cell = page::leaf_node::cell_at(*lp, found.index);
        if (cell.value_type == ValueType::Overflow) {
          overflow_head = page::leaf_node::read_overflow_ref(cell.value).first_page;
        }
        state.delete_path.present = false;
        scratch_path_.swap(state.delete_path.steps);
        auto id = recorded(btree::make_writable(ctx, leaf_id));
        if (!id) return std::unexpected(id.error());
        page::leaf_node::delete_at(pages_.mutable_page(*id), found.index);
        state.rightmost_path.drop();
        auto settled = recorded(btree::settle_leaf_delete(ctx, state, scratch_path_, *id));
        if (!settled) return std::unexpected(settled.error());
      }
    }
  }
  if (general) {
    auto leaf = recorded(find_leaf_path(state.root, key, scratch_path_));
    if (!leaf) return std::unexpected(leaf.error());
    auto r = recorded(btree::delete_at_leaf(ctx, state, key, scratch_path_, *leaf));
    if (!r) return std::unexpected(r.error());
    existed = r->existed;
    overflow_head = r->overflow_head;
  }
  if (overflow_head) {
    if (auto f = recorded(free_overflow_chain(*overflow_head)); !f) return std::unexpected(f.error());
  }
  return finish(existed, existed);
}

std::expected<std::uint64_t, StorageError> WriteTxn::erase_sorted(Bytes table, std::span<const Bytes> keys) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // The callers sort their keys and drop repeats first.
    if (page::compare_keys(keys[i - 1], keys[i]) >= 0) platform::fatal("erase_sorted: keys strictly ascending");
  }
  forget_verified(table);
  auto writable = writable_table(table);
  if (!writable) return std::unexpected(writable.error());
  NamedTableState& state = **writable;
  auto ctx = tree_ctx();
  std::vector<PageId> overflow_heads;
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < keys.size();) {
    if (cancelled()) {
      // As the per-key erase: a cancel after a change stops the transaction.
      if (removed > 0) return finish(removed, false);
      return std::unexpected(StorageError(StorageError::Interrupted{}));
    }
    auto leaf = recorded(find_leaf_path(state.root, keys[i], scratch_path_));
    if (!leaf) return std::unexpected(leaf.error());
    auto run = recorded(btree::erase_leaf_run(ctx, state, keys.subspan(i), scratch_path_, *leaf, overflow_heads));
    if (!run) return std::unexpected(run.error());
    i += run->consumed;
    removed += run->removed;
    change_count_ += run->removed;
  }
  for (const PageId head : overflow_heads) {
    if (auto f = recorded(free_overflow_chain(head)); !f) return std::unexpected(f.error());
  }
  return finish(removed, false);
}

// Overflow chains -----------------------------------------------------------

std::expected<WriteTxn::StagedValue, StorageError> WriteTxn::stage_value(Bytes value) {
  if (value.size() <= btree::kMaxInlineValue) return StagedValue{ValueType::Inline, {}};
  const std::size_t allocated_before = allocator_.allocated().size();
  auto fail = [&](StorageError error) -> std::expected<StagedValue, StorageError> {
    if (allocator_.allocated().size() > allocated_before) record_failure(error);
    return std::unexpected(std::move(error));
  };
  const auto length = static_cast<std::uint32_t>(value.size());
  const std::size_t n = page::overflow::pages_for(length);
  std::vector<PageId> ids;
  ids.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (cancelled()) return fail(StorageError::Interrupted{});
    auto id = allocator_.allocate_nonzero();
    if (!id) return fail(id.error());
    ids.push_back(*id);
  }
  platform::Blake3Hasher digest = overflow::start_payload_digest(length);
  for (std::size_t k = 0; k < n; ++k) {
    if (cancelled()) return fail(StorageError::Interrupted{});
    const std::size_t from = k * page::overflow::kDataCapacity;
    const Bytes slice = value.subspan(from, std::min(page::overflow::kDataCapacity, value.size() - from));
    digest.update(slice);
    pages_.put(ids[k], std::make_shared<Page>(
                           page::overflow::build_page(ids[k], txn_id_, k + 1 < n ? ids[k + 1] : 0, slice)));
  }
  if (cancelled()) return fail(StorageError::Interrupted{});
  // The loop above has just put every id of the chain in the map.
  if (!pages_.contains(ids.front())) platform::fatal("new overflow head is staged");
  const auto full = digest.finalize();
  pages_.mutable_page(ids.front()).set_page_hash(std::span<const std::uint8_t>(full.data(), page::kPageHashSize));
  const auto ref = page::leaf_node::encode_overflow_ref({ids.front(), length});
  return StagedValue{ValueType::Overflow, std::vector<std::uint8_t>(ref.begin(), ref.end())};
}

std::expected<void, StorageError> WriteTxn::free_overflow_chain(PageId head) {
  if (head == 0) return {};
  std::unordered_set<PageId> visited;
  std::vector<PageId> chain;
  for (PageId p = head; p != 0;) {
    if (cancelled()) return interrupted();
    if (!visited.insert(p).second) {
      return std::unexpected(
          StorageError::CorruptOverflowChain{"cycle or duplicate reference to page " + io::page_id_display(p)});
    }
    chain.push_back(p);
    if (auto l = load_page(p); !l) return l;
    const Page* pg = pages_.find(p);
    if (pg == nullptr) return std::unexpected(StorageError::PageOutOfBounds{p});
    if (pg->page_type_raw() != static_cast<std::uint16_t>(PageType::Overflow)) {
      return std::unexpected(StorageError::InvalidPageType{pg->page_type_raw(), p});
    }
    p = page::overflow::next_page(*pg);
  }
  for (PageId id : chain) {
    if (cancelled()) {
      record_failure(StorageError::Interrupted{});
      return interrupted();
    }
    allocator_.freed().push_back(id);
  }
  if (cancelled()) {
    record_failure(StorageError::Interrupted{});
    return interrupted();
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, StorageError> WriteTxn::read_overflow(PageId head, std::uint32_t length) {
  auto source = [this](PageId id) -> std::expected<const Page*, StorageError> {
    if (auto l = load_page(id); !l) return std::unexpected(l.error());
    return pages_.find(id);
  };
  return overflow::read_chain(source, head, length, cancel_.get(), read_budget_);
}

// Savepoints ----------------------------------------------------------------

std::expected<WriteTxnSavepoint, StorageError> WriteTxn::savepoint() {
  auto id = manager_->take_txn_id();
  if (!id) return std::unexpected(id.error());
  WriteTxnSavepoint s;
  s.default_tree = default_tree_;
  s.catalog = catalog_;
  s.tables = tables_;
  s.table_baselines = table_baselines_;
  s.allocator = allocator_.mark();
  s.ddl_records_len = ddl_records_.size();
  s.change_count = change_count_;
  s.catalog_dirty = catalog_dirty_;
  s.state = state_;
  txn_id_ = *id;
  drop_cached_paths();
  return s;
}

void WriteTxn::drop_cached_paths() {
  // The cached paths and lookup hints name pages of the transaction id
  // they were recorded under; under a new id those pages are copied on
  // their next change, and a cache would go on naming the stale copies.
  default_tree_.drop_cached_paths();
  if (catalog_) catalog_->drop_cached_paths();
  for (auto& [name, state] : tables_) state.drop_cached_paths();
}

std::expected<void, StorageError> WriteTxn::rollback_to(WriteTxnSavepoint s) {
  auto id = manager_->take_txn_id();
  if (!id) {
    if (state_ == WriteTxnState::Active) state_ = WriteTxnState::IdSpaceExhausted;
    return std::unexpected(id.error());
  }
  const auto& allocated = allocator_.allocated();
  platform::check(allocated.size() >= s.allocator->allocated_len, "rollback_to: savepoint of this transaction");
  // Every page created or copied since the savepoint, overflow chains
  // included, goes with its id.
  for (std::size_t i = s.allocator->allocated_len; i < allocated.size(); ++i) pages_.erase(allocated[i]);
  default_tree_ = std::move(s.default_tree);
  allocator_.rollback_to(*s.allocator);
  tables_ = std::move(s.tables);
  table_epoch_ = fresh_table_epoch();
  catalog_ = std::move(s.catalog);
  catalog_dirty_ = s.catalog_dirty;
  table_baselines_ = std::move(s.table_baselines);
  state_ = s.state;
  change_count_ = s.change_count;
  ddl_records_.resize(s.ddl_records_len);
  verified_keys_.clear();
  txn_id_ = *id;
  drop_cached_paths();
  return {};
}

// Read view -----------------------------------------------------------------

ReadTxn WriteTxn::read_view() {
  ReadTxn view = manager_->begin_read();
  view.pages_ = pages_;
  view.cancel_ = cancel_;
  view.read_budget_ = read_budget_;
  ReadOverlay overlay;
  for (const auto& [name, state] : tables_) {
    overlay.tables.emplace(name, TableDescriptor{state.entry_count, state.root, state.depth, 0});
  }
  overlay.catalog_root = catalog_ ? catalog_->root : base_slot_->catalog_root;
  overlay.default_entry_count = default_tree_.entry_count;
  overlay.default_root = default_tree_.root;
  view.overlay_ = std::move(overlay);
  return view;
}

}  // namespace roz::txn
