// The shell's sync dot commands: .keygen, .nodeid, .listen [PORT] KEY and
// .sync HOST:PORT KEY. The program that runs the shell installs them into
// it (the shell sits below this layer); each writes its lines to the sink
// it is given as they come, and returns whether it succeeded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "sql/connection/connection.h"
#include "sync/session.h"

namespace roz::sync {

inline constexpr std::uint16_t kDefaultSyncPort = 4248;

using LineSink = std::function<void(std::string_view)>;

bool keygen_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                    const LineSink& out);
bool nodeid_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                    const LineSink& out);
bool sync_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                  const LineSink& out);
bool listen_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                    const LineSink& out);
void print_sync_summary(const SyncSummaries& summaries, const LineSink& out);

}  // namespace roz::sync
