#include "mem/reembed.h"

#include <new>
#include <optional>

#include "mem/engine.h"
#include "mem/reembed_mark.h"
#include "mem/reembed_page.h"
#include "mem/region_attachment.h"
#include "mem/region_resolution.h"
#include "mem/schema.h"
#include "mem/similarity_web.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {
namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// A failed COMMIT may leave the page's transaction open; a restore must not
// run inside it.
void leave_open_transaction(sql::Connection& connection) {
  if (connection.in_transaction()) (void)run_statement(connection, "ROLLBACK");
}

// A fresh run's way back to the region as it was, while no page has
// committed: taken on a returned failure by the call, and by this guard
// when a failure is thrown instead (an exhausted heap, an injected fault),
// which would otherwise unwind past it and leave the mark refusing every
// call though nothing moved. The guard only tries: the exception goes on
// as it came, whatever the restore meets.
class FreshRunRestore {
 public:
  FreshRunRestore(core::Database& database, const buffer::SharedCancelToken& token, sql::Connection& connection,
                  std::optional<txn::WriterTurn>& turn, std::int64_t region_id, const ReembedMark& first,
                  const std::optional<std::string>& old_metadata, bool resumed, const std::uint64_t& migrated)
      : database_(database),
        token_(token),
        connection_(connection),
        turn_(turn),
        region_id_(region_id),
        first_(first),
        old_metadata_(old_metadata),
        resumed_(resumed),
        migrated_(migrated),
        uncaught_(std::uncaught_exceptions()) {}
  FreshRunRestore(const FreshRunRestore&) = delete;
  FreshRunRestore& operator=(const FreshRunRestore&) = delete;

  // A fresh run none of whose pages has committed.
  bool nothing_moved() const { return !resumed_ && migrated_ == 0; }

  // Also the returned-failure path; the turn is taken again when the
  // failure gave it up, unless the failure was a cancellation.
  Status restore() {
    leave_open_transaction(connection_);
    if (!turn_) {
      if (auto again = take_write_turn(database_, token_)) turn_.emplace(std::move(*again));
    }
    return restore_region_metadata_if_marked(connection_, region_id_, first_, old_metadata_);
  }

  ~FreshRunRestore() {
    if (std::uncaught_exceptions() <= uncaught_ || !nothing_moved()) return;
    try {
      (void)restore();
    } catch (...) {  // the first failure is the one reported
    }
  }

 private:
  core::Database& database_;
  const buffer::SharedCancelToken& token_;
  sql::Connection& connection_;
  std::optional<txn::WriterTurn>& turn_;
  std::int64_t region_id_;
  const ReembedMark& first_;
  const std::optional<std::string>& old_metadata_;
  bool resumed_;
  const std::uint64_t& migrated_;
  int uncaught_;
};

Result<ReembedReport> repair_step(Memory& memory, const std::string& name, const std::shared_ptr<Embedder>& embedder,
                                  const ReembedMark& held, std::uint64_t migrated,
                                  const buffer::SharedCancelToken& token) {
  ReembedReport report{migrated, held.to_model, false, 0, 0};
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto attached = attach_existing_region(memory, name, embedder, true); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  if (!handle->encrypted()) {
    // A table without vectors cannot be indexed; that is no failure here.
    auto turn = take_write_turn(*memory.database(), token);
    if (!turn && buffer::is_cancelled(token)) return interrupted();
    if (auto connection = open_connection(memory.database())) {
      auto persisted = connection->persist_ann_segment(handle->atom_table, "embedding");
      if (persisted) {
        report.ann_rebuilt = true;
      } else if (buffer::is_cancelled(token)) {
        return interrupted();
      }
    }
  }
  // True while the mark is still the one this call holds; false once
  // another call finished the repair.
  auto still_held = [&](sql::Connection& connection) -> Result<bool> {
    auto mark = load_reembed_mark(connection, handle->region_id);
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (!*mark) return false;
    if (**mark != held) {
      return std::unexpected(MemoryError::invalid(
          format_text("region '{}' changed its re-embed repair while this retry was waiting", name)));
    }
    return true;
  };
  if (buffer::is_cancelled(token)) return interrupted();
  {
    auto connection = open_connection(memory.database());
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto held_now = still_held(*connection);
    if (!held_now) return std::unexpected(std::move(held_now.error()));
    if (!*held_now) return report;
  }
  auto woven = memory.reweave_similarity_edges(name, token);
  if (!woven) return std::unexpected(std::move(woven.error()));
  report.similarity_edges_rewoven = woven->first;
  report.similarity_edges_cleared = woven->second;
  if (buffer::is_cancelled(token)) return interrupted();
  auto turn = take_write_turn(*memory.database(), token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(*memory.database());
  std::lock_guard write(memory.database()->memory_write_lock());
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto held_now = still_held(*connection);
  if (!held_now) return std::unexpected(std::move(held_now.error()));
  if (!*held_now) return report;  // another call finished the repair
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto cleared = clear_reembed_mark(*connection, handle->region_id); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return report;
}

}  // namespace

Result<ReembedReport> Memory::reembed_region(std::string_view region, std::shared_ptr<Embedder> embedder) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto target = embedder_identity(*embedder);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string target_metric(metric_name(target->metric));

  std::optional<txn::WriterTurn> turn;
  {
    auto taken = take_write_turn(*database_, token);
    if (!taken) return std::unexpected(std::move(taken.error()));
    turn.emplace(std::move(*taken));
  }
  std::optional<SealedSpan> span;
  span.emplace(*database_);
  auto opened = open_connection(database_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::optional<sql::Connection> held_connection(std::move(*opened));
  sql::Connection& connection = *held_connection;
  auto found = find_region_row(connection, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return failure(MemoryError::RegionNotFound{name});
  const RegionRow row = **found;
  if (database_->key_stores().is_region_pinned(static_cast<std::uint64_t>(row.id))) {
    return std::unexpected(
        MemoryError::from_storage(io::StorageError::RegionInUse{static_cast<std::uint64_t>(row.id)}));
  }
  auto loaded = load_reembed_mark(connection, row.id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::optional<ReembedMark> mark = *loaded;
  if (mark) {
    if (auto agrees = check_repair_mark(*mark, row.model_id, row.dim, row.metric, row.id); !agrees) {
      return std::unexpected(std::move(agrees.error()));
    }
  }
  if (row.dim == target->dim && row.metric == target->metric && row.model_id == target->model_id) {
    if (mark && !mark->repair_phase) {
      return std::unexpected(MemoryError::invalid(format_text(
          "memory region {} has a vectors-phase re-embed mark but already records its target provenance", row.id)));
    }
    if (!mark) return ReembedReport{0, target->model_id, false, 0, 0};
    held_connection.reset();
    span.reset();
    turn.reset();
    return repair_step(*this, name, embedder, *mark, 0, token);
  }

  const std::string source = atom_table_name(row.dim, row.metric, row.encrypted);
  const std::string target_table = atom_table_name(target->dim, target->metric, row.encrypted);
  std::int64_t start = 0;
  bool resumed = false;
  if (mark && !mark->repair_phase) {
    if (mark->to_model != target->model_id || mark->to_dim != target->dim || mark->to_metric != target_metric) {
      return std::unexpected(MemoryError::invalid(format_text(
          "region '{}' is part-way through a re-embed to model '{}' ({} dim, {}); finish that one before starting "
          "another",
          name, mark->to_model, mark->to_dim, mark->to_metric)));
    }
    start = mark->done_through;
    resumed = true;
  }
  if (buffer::is_cancelled(token)) return interrupted();
  // The new shape's table is made with the first atoms moved into it, so a
  // run that fails before it moved any leaves no table behind.
  SharedKey wrap_key;
  if (row.encrypted) {
    auto keys = open_region_keys(*this, name, row);
    if (!keys) return std::unexpected(std::move(keys.error()));
    wrap_key = std::move(keys->atom_wrap_key);
  }
  auto old_metadata = load_region_metadata(connection, row.id);
  if (!old_metadata) return std::unexpected(std::move(old_metadata.error()));
  const ReembedMark first{target->model_id, target_metric, target->dim, start, false};
  if (auto written = write_reembed_mark(connection, row.id, first); !written) {
    return std::unexpected(std::move(written.error()));
  }
  std::uint64_t migrated = 0;
  FreshRunRestore restore(*database_, token, connection, turn, row.id, first, *old_metadata, resumed, migrated);
  std::optional<core::RegionPin> pin;
  pin.emplace(database_->key_stores().pin_region(static_cast<std::uint64_t>(row.id)));

  auto textless = count_textless_atoms(*this, connection, source, row.id, wrap_key.get(), token);
  if (!textless || *textless > 0) {
    if (!resumed) {
      if (auto restored = restore_region_metadata(connection, row.id, *old_metadata); !restored) {
        return std::unexpected(std::move(restored.error()));
      }
    }
    if (!textless) return std::unexpected(std::move(textless.error()));
    return std::unexpected(MemoryError::invalid(format_text(
        "region '{}' has {} atom(s) stored with a vector but no text, so no new vector can be computed for them; "
        "re-embedding would leave them on the old model's vectors while reporting the region converted",
        name, *textless)));
  }

  ReembedJob job{start,        first,          token,   this, &connection, &turn, &span, row, wrap_key, name, source,
                 target_table, source != target_table, embedder, target->dim, target->model_id, target->metric,
                 &migrated};
  if (auto vectors = reembed_vectors(job); !vectors) {
    if (restore.nothing_moved()) {
      if (auto restored = restore.restore(); !restored) return std::unexpected(std::move(restored.error()));
    }
    return std::unexpected(std::move(vectors.error()));
  }
  if (source != target_table) {
    // A region with no atom to move still records the new shape.
    if (auto made = ensure_atom_table(connection, target->dim, target->metric, row.encrypted); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  const ReembedMark repair{target->model_id, target_metric, target->dim, 0, true};
  if (auto switched = record_reembed_provenance(connection, row.id, repair); !switched) {
    return std::unexpected(std::move(switched.error()));
  }
  // The new provenance has committed: no handle may keep the old one.
  // This engine's entry goes without allocating; the others' when there is
  // the memory to tell them, and otherwise at their next use, which finds
  // the row changed.
  std::optional<DetachedRegion> detached;
  if (auto taken = regions_->take(name, row.id)) detached.emplace(std::move(*taken));
  try {
    (void)database_->key_stores().notify_region_listeners(static_cast<std::uint64_t>(row.id));
  } catch (const std::bad_alloc&) {
  }
  span.reset();
  pin.reset();
  held_connection.reset();
  turn.reset();
  return repair_step(*this, name, embedder, repair, migrated, token);
}

}  // namespace roz::mem
