// The sync dot commands (.sync, .listen, .keygen, .nodeid) need the sync
// layer, which sits above the shell; the program that runs the shell
// installs their handlers here before it starts. Without them the
// commands answer that they are not available.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/writer.h"
#include "core/database.h"
#include "sql/connection/connection.h"

namespace roz::cli {

// The success flag of the command.
using SyncCommandHandler = bool (*)(const std::vector<std::string>& args, core::Database& database,
                                    sql::Connection& connection, Writer& out);

struct SyncCommands {
  SyncCommandHandler sync = nullptr;
  SyncCommandHandler listen = nullptr;
  SyncCommandHandler keygen = nullptr;
  SyncCommandHandler nodeid = nullptr;
};

void install_sync_commands(SyncCommands commands);
// The installed handler of ".sync", ".listen", ".keygen" or ".nodeid", or null.
SyncCommandHandler sync_command(std::string_view name);

}  // namespace roz::cli
