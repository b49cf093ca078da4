// The writer turn every write of the memory engine takes first, before its
// span (key_lifecycle_lock) and memory_write_lock: it waits while another
// thread holds the database's writer (a write of another thread, an SQL
// transaction, a backup, a compaction), ends early when `token` is set,
// and refuses at once when this thread itself holds the writer outside a
// turn. The operation's write transactions are then built on the turn, so
// none of them can be refused by a writer of another thread.
//
// Locks of the engine, in this order wherever several are held: the writer
// turn, the database's key_lifecycle_lock (a SealedSpan), its
// memory_write_lock, then briefly the region cache and high-water mutexes.
// Nothing that holds one of the later ones waits for a turn; such code
// only tries for the writer (writer_busy tells that refusal apart).
#pragma once

#include <expected>

#include "buffer/cancel_token.h"
#include "core/database.h"
#include "mem/memory_error.h"
#include "txn/writer_turn.h"

namespace roz::mem {

inline std::expected<txn::WriterTurn, MemoryError> take_write_turn(core::Database& database,
                                                                   const buffer::SharedCancelToken& token) {
  auto turn = txn::WriterTurn::take(database.manager(), token.get());
  if (!turn) return std::unexpected(MemoryError::from_storage(std::move(turn.error())));
  return std::move(*turn);
}

// Whether `error` is the refusal of a writer held elsewhere: what a write
// made under another lock, which may not wait for a turn, can meet.
inline bool writer_busy(const MemoryError& error) {
  if (const auto* storage = error.get_if<MemoryError::Storage>()) {
    return storage->error.is<io::StorageError::WriteTransactionActive>();
  }
  if (const auto* sql = error.get_if<MemoryError::Sql>()) {
    const io::StorageError* storage = sql->error.storage_error();
    return storage != nullptr && storage->is<io::StorageError::WriteTransactionActive>();
  }
  return false;
}

}  // namespace roz::mem
