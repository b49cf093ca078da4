// The sync apply scope: while one is alive on a thread, the rows that
// thread's statements write are rows arriving by sync from another
// database. No trigger fires for them (the pusher's own triggers already
// ran where the rows were made), and every foreign key of a child row they
// write or leave behind is checked when the write transaction commits, as
// a DEFERRABLE INITIALLY DEFERRED key is, so that the tables of a push can
// arrive in any order, cycles included, and still never commit a child
// without its parent. Everything else a statement checks (NOT NULL, CHECK,
// UNIQUE, the primary key, RESTRICT) stays as it is.
#pragma once

namespace roz::sql {

class SyncApplyScope {
 public:
  SyncApplyScope();
  ~SyncApplyScope();
  SyncApplyScope(const SyncApplyScope&) = delete;
  SyncApplyScope& operator=(const SyncApplyScope&) = delete;
};

bool sync_apply_active();

}  // namespace roz::sql
