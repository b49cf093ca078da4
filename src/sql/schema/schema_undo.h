// SchemaUndo: what a failed statement puts back of the schema cache, put
// back on every way out.
//
// Before a statement that may change the cache runs, it keeps the cheapest
// undo that suffices: a whole `SchemaSnapshot` (for DDL, or the one a write
// refresh handed back after building constraint indexes), or the two
// trackers of the write transaction (for DML). `restore` puts the undo back
// after a failure returned as an error; `release` drops it after a success.
// A fault that unwinds past an undo still kept (an exhausted heap, any
// exception) restores it from the destructor; should that restore itself
// fail, the cache forgets what it holds and reloads the committed catalog
// at its next refresh (`SchemaCache::forget_after_fault`), and so does a
// `restore` that fails on the error path. Either way the
// cache no longer shows what the abandoned statement did.
#pragma once

#include <optional>

#include "sql/schema/schema_cache.h"

namespace roz::sql {

class SchemaUndo {
 public:
  explicit SchemaUndo(SchemaCache& schema) noexcept : schema_(schema) {}
  ~SchemaUndo();
  SchemaUndo(const SchemaUndo&) = delete;
  SchemaUndo& operator=(const SchemaUndo&) = delete;

  // A snapshot taken by the caller (a snapshot kept already stays).
  void keep_snapshot(SchemaSnapshot snapshot);
  // A snapshot of the cache as it is now, unless one is kept.
  void keep_whole_cache();
  // The trackers as they are now, unless a snapshot is kept.
  void keep_name_sets();
  bool keeps_snapshot() const { return snapshot_.has_value(); }

  void restore();
  void release() noexcept;

 private:
  SchemaCache& schema_;
  std::optional<SchemaSnapshot> snapshot_;
  std::optional<TableChangeSets> names_;
};

}  // namespace roz::sql
