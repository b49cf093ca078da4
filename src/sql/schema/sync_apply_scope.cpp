#include "sql/schema/sync_apply_scope.h"

namespace roz::sql {
namespace {

// Scopes nest: the count of live ones on this thread.
thread_local int active_scopes = 0;

}  // namespace

SyncApplyScope::SyncApplyScope() { ++active_scopes; }
SyncApplyScope::~SyncApplyScope() { --active_scopes; }

bool sync_apply_active() { return active_scopes > 0; }

}  // namespace roz::sql
