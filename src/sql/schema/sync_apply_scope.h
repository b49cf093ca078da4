// The sync apply scope: while one is alive on a thread, the rows that
// thread's statements write are rows arriving by sync from another
// database, and what relates rows to one another is judged by the state
// the write transaction commits, not row by row, so that the tables of a
// push can arrive in any order and its rows trade values, and still never
// commit a broken constraint:
//   - no trigger fires (the pusher's own triggers already ran where the
//     rows were made);
//   - every foreign key of a child row they write or leave behind is
//     checked at the commit, as a DEFERRABLE INITIALLY DEFERRED key is;
//   - a parent row whose referenced key they change or remove sets off no
//     referential action (no CASCADE, SET NULL, SET DEFAULT, nor RESTRICT's
//     refusal): the child rows that held its old key are checked at the
//     commit, after the unique keys are settled;
//   - a UNIQUE index may hold one key for two rows for a moment: a write
//     that meets another row's key leaves that entry, records the key as
//     contested with both rows, and every row that takes a contested key
//     afterwards joins it; the commit settles each contested key from the
//     rows recorded, as they are then: two or more still holding it is the
//     index's unique violation, one gets the entry, none leaves none. Only
//     the keys the push touched are read again. The index that enforces
//     primary-key equality stays checked row by row: an upsert on the
//     primary key finds its conflict through it.
// NOT NULL and CHECK, which concern one row alone, are checked row by row
// as always.
//
// One scope spans one write transaction, begun after the scope and
// committed or rolled back before it ends: what it records belongs to that
// transaction, and the commit (of the innermost live scope) takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roz::sql {

class SyncApplyScope {
 public:
  // A unique key that two rows held at once during the transaction.
  struct ContestedKey {
    std::string table;  // stored names
    std::string index;
    std::vector<std::uint8_t> key;
    std::set<std::vector<std::uint8_t>> rows;  // primary keys of the rows that took or held it
  };
  // The old referenced key of a parent row the transaction changed or
  // removed, under one referencing foreign key.
  struct ParentKeyCheck {
    std::string child;  // stored name
    std::size_t foreign_key = 0;  // position in the child's `foreign_keys`
    std::vector<std::uint8_t> rules;      // the referenced columns' equality rules
    std::vector<std::uint8_t> probe_key;  // the old referenced values, key-encoded
  };

  SyncApplyScope();
  ~SyncApplyScope();
  SyncApplyScope(const SyncApplyScope&) = delete;
  SyncApplyScope& operator=(const SyncApplyScope&) = delete;

  // Keyed by `contest_id` of the index tree and the key.
  std::map<std::string, ContestedKey> contested;
  std::vector<ParentKeyCheck> parent_checks;

 private:
  SyncApplyScope* outer_;
};

std::string contest_id(std::string_view index_tree, std::span<const std::uint8_t> key);

// The innermost live scope of this thread, or null.
SyncApplyScope* sync_apply_scope();
bool sync_apply_active();

}  // namespace roz::sql
