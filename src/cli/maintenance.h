// The maintenance commands on the open database file: `.compact PATH`
// writes a compacted copy, `.verify` runs the full integrity check and says
// which findings mean the bytes on disk were altered, `.upgrade` moves the
// file for good to authenticated commit slots (with the key file's format
// policy and the audit log brought along), `.rekey` changes the passphrase
// after asking for it three times without echo. Messages go to the
// caller's writer; each returns whether it succeeded.
//
// `.upgrade` holds the writer's turn, the maintenance lock (so no backup or
// compaction runs meanwhile) and the key-file lock for its whole run; work
// committed before a failure stays, and running it again repeats every
// step.
//
// These and `.backup` wait their turn while another thread writes (the
// engine's background work) for up to kMaintenancePatience, then fail with
// the busy error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "cli/writer.h"
#include "core/database.h"

namespace roz::cli {

// The default busy timeout of a Python connection.
inline constexpr std::chrono::duration<double> kMaintenancePatience{5.0};

bool compact_command(const std::vector<std::string>& args, core::Database& database, Writer& out);
bool verify_command(core::Database& database, Writer& out);
bool upgrade_command(core::Database& database, Writer& out);
// On success the new passphrase replaces the one `settings` holds, if any.
bool rekey_command(core::Database& database, ShellSettings& settings, Writer& out);

}  // namespace roz::cli
