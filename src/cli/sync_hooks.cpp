#include "cli/sync_hooks.h"

#include <atomic>

namespace roz::cli {
namespace {

std::atomic<SyncCommandHandler> g_sync{nullptr}, g_listen{nullptr}, g_keygen{nullptr}, g_nodeid{nullptr};

}  // namespace

void install_sync_commands(SyncCommands commands) {
  g_sync.store(commands.sync), g_listen.store(commands.listen);
  g_keygen.store(commands.keygen), g_nodeid.store(commands.nodeid);
}

SyncCommandHandler sync_command(std::string_view name) {
  if (name == ".sync") return g_sync.load();
  if (name == ".listen") return g_listen.load();
  if (name == ".keygen") return g_keygen.load();
  if (name == ".nodeid") return g_nodeid.load();
  return nullptr;
}

}  // namespace roz::cli
