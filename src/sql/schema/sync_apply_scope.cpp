#include "sql/schema/sync_apply_scope.h"

namespace roz::sql {
namespace {

thread_local SyncApplyScope* innermost = nullptr;

}  // namespace

SyncApplyScope::SyncApplyScope() : outer_(innermost) { innermost = this; }
SyncApplyScope::~SyncApplyScope() { innermost = outer_; }

std::string contest_id(std::string_view index_tree, std::span<const std::uint8_t> key) {
  // The tree's length first, so that no tree and key run into another pair.
  std::string out = std::to_string(index_tree.size()) + ":";
  out.append(index_tree);
  out.append(key.begin(), key.end());
  return out;
}

SyncApplyScope* sync_apply_scope() { return innermost; }
bool sync_apply_active() { return innermost != nullptr; }

}  // namespace roz::sql
