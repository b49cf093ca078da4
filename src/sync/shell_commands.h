// The shell's sync dot commands: .keygen, .nodeid, .listen [PORT] KEY and
// .sync HOST:PORT KEY. They are installed into the shell by the program
// that runs it (the shell sits below this layer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/writer.h"
#include "core/database.h"
#include "sql/connection/connection.h"
#include "sync/session.h"

namespace roz::sync {

inline constexpr std::uint16_t kDefaultSyncPort = 4248;

bool keygen_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                    cli::Writer& out);
bool nodeid_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                    cli::Writer& out);
bool sync_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                  cli::Writer& out);
bool listen_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                    cli::Writer& out);
void print_sync_summary(const SyncSummaries& summaries, cli::Writer& out);

// Makes the four commands available in every shell of this process.
void install_shell_commands();

}  // namespace roz::sync
