// The all-table sync session: the pushing side (initiator) sends every
// table of its database whose root hash differs from the listener's, the
// catalog `_schema` first (only the entries of the SQL tables it syncs),
// then its SQL tables parents before children, each table's entries in as
// many patches as one message's limits need (patch_stream.h); the
// listening side (responder) advertises its tables, serves page digests
// from the snapshot it advertised, and applies the patches through its SQL
// layer in one write transaction under the generation check (apply.h),
// committed when the initiator is done. Its PatchAcks are therefore
// tentative: the responder answers Done with Done once the push is
// committed, or with an Error when it is refused, and only that reply
// confirms the push; an
// initiator whose connection ends before it says the push may not have
// been applied. While the responder applies a patch or commits, it sends
// Progress (progress_beat.h), which the initiator waiting for the answer
// passes over: work of any length is never taken for silence. A peer that
// closes the connection or goes quiet (the socket's time-out, which every
// message restarts) earlier ends the session with an error naming it, and
// the responder rolls the push back; a pusher that goes while the
// responder applies a patch stops that work at once (a push that came
// whole is committed without it). A responder that runs out of
// memory rolls the push back and tells the initiator so. Tables only the
// responder has are left alone; no rows flow back to the initiator. The SQL layer's derived
// tables, the memory engine's tables and materialised views are not synced
// (sql_tables.h).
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
#include "sql/connection/connection.h"
#include "sync/apply.h"
#include "sync/progress_beat.h"
#include "sync/sql_tables.h"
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

struct SessionReport {
  std::vector<TableSyncSummary> tables;
  // This side's database holds the memory engine's tables, which no push
  // sends or writes.
  bool memory_tables_skipped = false;
};

struct LocalTables {
  std::uint64_t generation = 0;
  std::shared_ptr<txn::ReadTxn> snapshot;
  SqlTables sql;
  std::vector<std::unique_ptr<SyncTableSnapshot>> tables;
};

struct SyncSummaries {
  std::vector<std::pair<std::string, std::uint64_t>> tables;
  bool memory_tables_skipped = false;
  friend bool operator==(const SyncSummaries&, const SyncSummaries&) = default;
};

// The first broken rule, or nothing.
std::optional<std::string> validate_table_list(const std::vector<TableInfo>& tables);
StorageResult<LocalTables> local_tables(core::Database& database);
// Sends one patch and waits for its acknowledgement.
SyncResult<msg::PatchAck> send_patch(SyncTransport& transport, ByteString patch);

// Each table's entries go in as many patches as `limits` need.
SyncResult<SessionReport> run_initiator(core::Database& database, SyncTransport& transport, std::uint64_t node_id,
                                        PatchLimits limits = {});
// A pusher older than Progress leaves at the first one, at once: a close
// within this time of the listener's first Progress is said to be that.
inline constexpr std::chrono::milliseconds kOlderPusherWindow{5'000};

struct ResponderOptions {
  // How often the responder at work sends Progress; none: never, as a
  // responder that predates it.
  std::optional<std::chrono::milliseconds> progress_interval = kProgressInterval;
  std::chrono::milliseconds older_pusher_window = kOlderPusherWindow;
  ApplyHooks hooks;  // tests
};

// The connection must have no transaction open; the push is written
// through it.
SyncResult<SessionReport> run_responder(sql::Connection& connection, SyncTransport& transport,
                                        ResponderOptions options = {});

// One responder session on an accepted socket: node id, socket options,
// handshake, conversation. The socket is closed on every path.
// From the accept (just before the call) to the pusher's first message
// the connection has `handshake_limit` in all.
StorageResult<SyncSummaries> serve_sync(sql::Connection& connection, Socket socket, Psk key,
                                        std::chrono::milliseconds handshake_limit = kHandshakeLimit);
// One push to "HOST:PORT" (numeric).
StorageResult<SyncSummaries> push_sync(core::Database& database, std::string_view address, Psk key);

}  // namespace roz::sync
