// The all-table sync session: the pushing side (initiator) sends every
// table of its database whose root hash differs from the listener's; the
// listening side (responder) advertises its tables, serves page digests
// from the snapshot it advertised, and applies each patch in its own write
// transaction under the generation check. Tables only the responder has
// are left alone; nothing flows back to the initiator.
//
// The responder refuses EntriesRequest: a push never needs the listener's
// rows, and serving them would let any key holder read every advertised
// table in the clear.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "sync/diff.h"
#include "sync/noise_transport.h"
#include "sync/transport.h"

namespace roz::sync {

struct TableSyncSummary {
  ByteString name;
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t unchanged = 0;
};

struct LocalTables {
  std::uint64_t generation = 0;
  std::vector<std::unique_ptr<SyncTableSnapshot>> tables;
};

using SyncSummaries = std::vector<std::pair<std::string, std::uint64_t>>;

// The first broken rule, or nothing.
std::optional<std::string> validate_table_list(const std::vector<TableInfo>& tables);
StorageResult<LocalTables> local_tables(core::Database& database);
SyncResult<msg::PatchAck> send_patch(SyncTransport& transport, const SyncPatch& patch);

SyncResult<std::vector<TableSyncSummary>> run_initiator(core::Database& database, SyncTransport& transport,
                                                        std::uint64_t node_id);
SyncResult<std::vector<TableSyncSummary>> run_responder(core::Database& database, SyncTransport& transport);

// One responder session on an accepted socket: node id, socket options,
// handshake, conversation. The socket is closed on every path.
StorageResult<SyncSummaries> serve_sync(core::Database& database, Socket socket, Psk key);
// One push to "HOST:PORT" (numeric).
StorageResult<SyncSummaries> push_sync(core::Database& database, std::string_view address, Psk key);

}  // namespace roz::sync
