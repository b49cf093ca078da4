#include "sql/schema/schema_undo.h"

#include <utility>

namespace roz::sql {

SchemaUndo::~SchemaUndo() {
  if (!snapshot_ && !names_) return;
  try {
    restore();
  } catch (...) {
    // `restore` made the cache forget what it holds.
  }
}

void SchemaUndo::keep_snapshot(SchemaSnapshot snapshot) {
  if (snapshot_) return;
  names_.reset();
  snapshot_.emplace(std::move(snapshot));
}

void SchemaUndo::keep_whole_cache() {
  if (!snapshot_) keep_snapshot(schema_.snapshot());
}

void SchemaUndo::keep_name_sets() {
  if (!snapshot_) names_.emplace(schema_.save_name_sets());
}

void SchemaUndo::restore() {
  std::optional<SchemaSnapshot> snapshot = std::exchange(snapshot_, std::nullopt);
  std::optional<TableChangeSets> names = std::exchange(names_, std::nullopt);
  try {
    if (snapshot) {
      schema_.restore(std::move(*snapshot));
    } else if (names) {
      schema_.restore_name_sets(std::move(*names));
    }
  } catch (...) {
    schema_.forget_after_fault();
    throw;
  }
}

void SchemaUndo::release() noexcept {
  snapshot_.reset();
  names_.reset();
}

}  // namespace roz::sql
