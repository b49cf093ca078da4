#include "mem/forget.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>

#include "mem/atom_delete.h"
#include "mem/region_resolution.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_segment.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// An allocation failure told with a text made before it: naming it must
// not allocate.
class NamedOutOfMemory : public std::bad_alloc {
 public:
  explicit NamedOutOfMemory(std::string text) noexcept : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// What a failure after the erasure of the atoms' keys tells: the atoms
// whose rows no one can open any more, and that forgetting them again
// deletes their rows (the key store takes their tombstoned slots again).
// Made before the keys are touched: from then on, naming an exhausted heap
// may find no memory to do it.
struct RowsLeftNote {
  std::vector<std::int64_t> left;
  std::string note;
  std::string out_of_memory;
};

RowsLeftNote rows_left_note(std::span<const AtomKeyRef> refs) {
  RowsLeftNote made;
  for (const AtomKeyRef& ref : refs) made.left.push_back(static_cast<std::int64_t>(ref.atom_id));
  std::sort(made.left.begin(), made.left.end());
  made.left.erase(std::unique(made.left.begin(), made.left.end()), made.left.end());
  made.note = rows_left_after_erasure_note(made.left);
  made.out_of_memory = "out of memory while deleting the rows of erased atoms" + made.note;
  return made;
}

// The row deletion that follows the erasure of the atoms' keys; its
// failure, returned or thrown, is told with `told`.
Result<std::uint64_t> delete_rows_of_erased(RowsLeftNote& told,
                                            const std::function<Result<std::uint64_t>()>& delete_rows) {
  std::vector<std::int64_t>& left = told.left;
  const std::string& note = told.note;
  std::string& out_of_memory = told.out_of_memory;
  Result<std::uint64_t> rows = [&]() -> Result<std::uint64_t> {
    try {
      return delete_rows();
    } catch (const std::bad_alloc& e) {
      if (std::string_view(e.what()) == std::bad_alloc().what()) throw NamedOutOfMemory(std::move(out_of_memory));
      throw NamedOutOfMemory(e.what() + note);
    } catch (const std::exception& e) {
      throw std::runtime_error(e.what() + note);
    }
  }();
  if (!rows) return std::unexpected(std::move(rows.error()).with_rows_left_after_erasure(std::move(left)));
  return rows;
}

Result<ForgottenAtoms> delete_plaintext(sql::Connection& connection, const RegionHandle& handle, std::string_view ids,
                                        const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  std::uint64_t rows = 0;
  auto done = in_transaction(connection, [&]() -> Status {
    auto deleted = delete_atoms(connection, handle.region_id, handle.atom_table, ids);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    rows = *deleted;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return ForgottenAtoms{rows, {}};
}

}  // namespace

Result<ForgottenAtoms> erase_sealed_atoms(core::Database& database, sql::Connection& connection,
                                          const SealedDeletion& deletion, const buffer::SharedCancelToken& token,
                                          SealedSpan& span) {
  std::vector<std::uint64_t> atom_ids;
  for (const AtomKeyRef& ref : deletion.refs) atom_ids.push_back(ref.atom_id);
  if (auto unpinned = database.key_stores().ensure_atoms_unpinned(atom_ids); !unpinned) {
    return std::unexpected(MemoryError::from_storage(std::move(unpinned.error())));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto retired = retire_sealed_segment(database, connection, deletion.region_id, deletion.atom_table, span);
      !retired) {
    return std::unexpected(std::move(retired.error()));
  }
  RowsLeftNote told = rows_left_note(deletion.refs);
  const std::function<Result<std::uint64_t>()> delete_rows = [&] {
    return delete_atoms_uncancellable(connection, deletion.region_id, deletion.atom_table, deletion.ids,
                                      deletion.scope);
  };
  auto erased = erase_atom_keys(span, deletion.refs, deletion.region_id);
  if (!erased) return std::unexpected(std::move(erased.error()));
  auto rows = delete_rows_of_erased(told, delete_rows);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ForgottenAtoms{*rows, std::move(*erased)};
}

ErasureReceipt make_erasure_receipt(bool encrypted, std::uint64_t rows_deleted, std::vector<SlotErasure> slots,
                                    std::vector<std::int64_t> immutable_skipped) {
  ErasureReceipt receipt;
  receipt.cryptographic_erasure = encrypted;
  receipt.rows_deleted = rows_deleted;
  receipt.erased_count = slots.size();
  receipt.immutable_skipped = std::move(immutable_skipped);
  receipt.algorithm = encrypted ? std::string_view(kErasureAlgorithm) : std::string_view();
  receipt.readback_confirmed = encrypted && !slots.empty();
  receipt.scope_caveat = kErasureScopeCaveat;
  receipt.wrapped_key_size = encrypted ? kWrappedKeySize : 0;
  receipt.fsync = receipt.readback_confirmed;
  receipt.slots_erased = std::move(slots);
  return receipt;
}

Result<std::vector<AtomKeyRef>> read_atom_key_refs(sql::Connection& connection, std::int64_t region_id,
                                                   std::string_view atom_table, std::string_view id_list) {
  const sql::Value parameters[] = {sql::Value::integer(region_id)};
  auto rows = run_query(
      connection,
      format_text("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, id_list),
      parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AtomKeyRef> refs;
  for (const sql::Row& row : rows->rows) {
    auto ref = decode_key_binding_row(row);
    if (!ref) return std::unexpected(std::move(ref.error()));
    refs.push_back(*ref);
  }
  return refs;
}

Result<std::vector<SlotErasure>> erase_atom_keys(SealedSpan& span, std::span<const AtomKeyRef> refs,
                                                 std::int64_t region_id) {
  std::vector<SlotErasure> erasures;
  if (refs.empty()) return erasures;
  // Room for the receipt before the keys go: nothing after may fail.
  erasures.reserve(refs.size());
  std::vector<core::AtomBinding> bindings;
  for (const AtomKeyRef& ref : refs) bindings.push_back(core::AtomBinding{ref.atom_id, ref.key_slot, ref.key_gen});
  auto erased = span.database().key_stores().tombstone_atom_keys(span.key_context(), bindings,
                                                                  static_cast<std::uint64_t>(region_id));
  if (!erased) return std::unexpected(MemoryError::from_storage(std::move(erased.error())));
  // A binding the store reports no erasure for had its key destroyed
  // already, by an earlier call whose row deletion then failed (the store
  // refuses any other state): that key went from the binding's generation
  // to the tombstone one above it, and the call that now deletes its rows
  // is the one whose receipt must show it.
  std::size_t next = 0;
  for (const AtomKeyRef& ref : refs) {
    if (next < erased->size() && (*erased)[next].slot == ref.key_slot && (*erased)[next].atom_id == ref.atom_id) {
      const core::SlotErasure& e = (*erased)[next++];
      erasures.push_back(SlotErasure{e.slot, static_cast<std::int64_t>(e.atom_id), e.old_gen, e.new_gen});
    } else {
      erasures.push_back(SlotErasure{ref.key_slot, static_cast<std::int64_t>(ref.atom_id), ref.key_gen, ref.key_gen + 1});
    }
  }
  return erasures;
}

Result<std::set<std::int64_t>> collect_immutable_ids(const std::vector<sql::Row>& rows,
                                                     const buffer::SharedCancelToken& token) {
  std::set<std::int64_t> ids;
  for (const sql::Row& row : rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    ids.insert(*id);
  }
  return ids;
}

Result<std::vector<std::int64_t>> skip_immutable_ids(sql::Connection& connection, std::int64_t region_id,
                                                     std::string_view atom_table, std::vector<std::int64_t>& working,
                                                     std::string_view separator,
                                                     const buffer::SharedCancelToken& token) {
  const sql::Value parameters[] = {sql::Value::integer(region_id)};
  auto rows = run_query(connection,
                        format_text("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1",
                                    atom_table, id_list(working, separator)),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto immutable = collect_immutable_ids(rows->rows, token);
  if (!immutable) return std::unexpected(std::move(immutable.error()));
  std::erase_if(working, [&](std::int64_t id) { return immutable->contains(id); });
  return std::vector<std::int64_t>(immutable->begin(), immutable->end());
}

Result<std::vector<std::int64_t>> find_immutable_ids(sql::Connection& connection, const RegionHandle& handle,
                                                     std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> immutable;
  if (ids.empty()) return immutable;
  const sql::Value parameters[] = {sql::Value::integer(handle.region_id)};
  auto rows =
      run_query(connection,
                format_text("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1 ORDER BY id",
                            handle.atom_table, id_list({ids.begin(), ids.end()}, ", ")),
                parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const sql::Row& row : rows->rows) {
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    immutable.push_back(*id);
  }
  return immutable;
}

Result<ForgottenAtoms> forget_atoms(Memory& memory, std::string_view name, const RegionHandle& handle,
                                    std::span<const std::int64_t> ids, const buffer::SharedCancelToken& token) {
  core::Database& database = *memory.database();
  auto turn = take_write_turn(database, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(database);
  // The forgotten atoms leave the sealed cache with their keys; it stays.
  std::optional<SealedWrite> sealed;
  if (handle.encrypted()) sealed.emplace(memory, handle);
  std::unique_lock writer(database.memory_write_lock());
  const std::string list = id_list({ids.begin(), ids.end()}, ", ");
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto checked = check_region_row(memory, *connection, handle, name, false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Result<ForgottenAtoms> forgotten = [&]() -> Result<ForgottenAtoms> {
    if (!handle.encrypted()) return delete_plaintext(*connection, handle, list, token);
    auto refs = read_atom_key_refs(*connection, handle.region_id, handle.atom_table, list);
    if (!refs) return std::unexpected(std::move(refs.error()));
    return erase_sealed_atoms(database, *connection,
                              SealedDeletion{handle.region_id, handle.atom_table, *refs, list, {}}, token, span);
  }();
  if (sealed) sealed->end();
  if (forgotten) memory.access_log().drop_atoms(handle.region_id, ids);
  return forgotten;
}

Result<ErasureReceipt> Memory::forget(std::string_view region, std::span<const std::int64_t> ids, bool force) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::vector<std::int64_t> working(ids.begin(), ids.end());
  std::vector<std::int64_t> skipped;
  {
    SealedSpan span(*database_);
    auto connection = open_connection(database_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto checked = check_region_row(*this, *connection, *handle, name, false); !checked) {
      evict_if_not_found(*this, name, handle->region_id, checked.error(), span);
      return std::unexpected(std::move(checked.error()));
    }
    if (!working.empty() && !force) {
      auto immutable = skip_immutable_ids(*connection, handle->region_id, handle->atom_table, working, ", ", token);
      if (!immutable) return std::unexpected(std::move(immutable.error()));
      skipped = std::move(*immutable);
    }
  }
  if (buffer::is_cancelled(token)) return interrupted();
  ForgottenAtoms forgotten;
  if (!working.empty()) {
    auto done = forget_atoms(*this, name, *handle, working, token);
    if (!done) {
      if (done.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
      return std::unexpected(std::move(done.error()));
    }
    forgotten = std::move(*done);
  }
  return make_erasure_receipt(handle->encrypted(), forgotten.rows_deleted, std::move(forgotten.slots_erased),
                              std::move(skipped));
}

}  // namespace roz::mem
