#include "mem/access_flush.h"

#include <deque>
#include <new>
#include <set>
#include <string_view>

#include "mem/sealed_ann_cache.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

Status flush_pending_accesses(Memory& memory, sql::Connection& connection) {
  PendingAccessMap pending = memory.access_log().take_pending();
  if (pending.empty()) return {};
  // The statistics are no field of a sealed ANN cache: the caches of each
  // encrypted table written stay current past the write.
  std::deque<SealedWrite> sealed;
  std::set<std::string_view> tables;
  for (const auto& [region_id, accesses] : pending) {
    if (accesses.encrypted && tables.insert(accesses.atom_table).second) sealed.emplace_back(memory, accesses.atom_table);
  }
  Status written = in_transaction(connection, [&]() -> Status {
    for (const auto& [region_id, accesses] : pending) {
      const std::string statement = format_text(
          "UPDATE {} SET accessed_at = $1, access_count = access_count + $2 WHERE region_id = $3 AND id = $4",
          accesses.atom_table);
      for (const auto& [id, entry] : accesses.atoms) {
        const sql::Value parameters[] = {sql::Value::timestamp(entry.last_access),
                                         sql::Value::integer(static_cast<std::int64_t>(entry.count)),
                                         sql::Value::integer(region_id), sql::Value::integer(id)};
        if (auto done = run_statement(connection, statement, parameters); !done) return done;
      }
    }
    return {};
  });
  sealed.clear();
  if (!written) memory.access_log().restore(std::move(pending));
  return written;
}

Status Memory::flush_access_stats() {
  if (access_log_->pending_count() == 0) return {};
  auto turn = take_write_turn(*database_, database_->cancel_token());
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(*database_);
  std::lock_guard write(database_->memory_write_lock());
  auto connection = open_connection(database_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return flush_pending_accesses(*this, *connection);
}

// The last chance to keep the recorded accesses; a failure here, memory
// that runs out included, loses only statistics. A copy inherited through
// a fork writes nothing, nor waits for a writer that only its parent has.
Memory::~Memory() {
  if (!database_->opened_in_this_process()) return;
  try {
    (void)flush_access_stats();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace roz::mem
