#include "sync/shell_commands.h"

#include <cstdio>

#include "io/shown_message.h"
#include "platform/random.h"
#include "sync/key.h"

namespace roz::sync {
namespace {

bool parse_port(const std::string& word, std::uint16_t& port) {
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::optional<platform::SecretKey> key_from(const std::string& word, const LineSink& out) {
  auto key = decode_key(word);
  if (!key) {
    out("Error: invalid sync key: " + key.error() + "\n");
    return std::nullopt;
  }
  return std::move(*key);
}

bool refresh(sql::Connection& connection, const LineSink& out) {
  if (auto r = connection.refresh_schema(); !r) {
    out("Warning: failed to refresh schema: " + r.error().message() + "\n");
    return false;
  }
  return true;
}

}  // namespace

bool keygen_command(const std::vector<std::string>&, core::Database&, sql::Connection&, const LineSink& out) {
  std::array<std::uint8_t, kSyncKeySize> raw{};
  platform::random_bytes(raw);
  std::string text = encode_key(raw);
  platform::secure_wipe(raw);
  out(text + "\n");
  platform::secure_wipe(text.data(), text.size());
  return true;
}

bool nodeid_command(const std::vector<std::string>&, core::Database& database, sql::Connection&, const LineSink& out) {
  auto id = database.node_id();
  if (!id) {
    out("Error: " + io::shown_message(id.error()) + "\n");
    return false;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(*id));
  out(std::string(buf) + "\n");
  return true;
}

void print_sync_summary(const SyncSummaries& summaries, const LineSink& out) {
  if (summaries.tables.empty()) {
    out("No tables synced.\n");
  } else {
    std::uint64_t total = 0;
    for (const auto& [name, entries] : summaries.tables) {
      out("  " + name + ": " + std::to_string(entries) + " entries\n");
      total += entries;
    }
    out("Synced " + std::to_string(summaries.tables.size()) + " table(s), " + std::to_string(total) +
              " total entries.\n");
  }
  if (summaries.memory_tables_skipped) out("not synced: memory tables\n");
}

bool sync_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                  const LineSink& out) {
  if (args.size() < 2) {
    out("Usage: .sync HOST:PORT KEY\n");
    return false;
  }
  auto key = key_from(args[1], out);
  if (!key) return false;
  out("Syncing to " + args[0] + "...\n");
  auto summaries = push_sync(database, args[0], key->bytes());
  if (!summaries) {
    out("Error: " + io::shown_message(summaries.error()) + "\n");
    return false;
  }
  print_sync_summary(*summaries, out);
  return refresh(connection, out);
}

bool listen_command(const std::vector<std::string>& args, core::Database&, sql::Connection& connection,
                    const LineSink& out) {
  if (args.empty()) {
    out("Usage: .listen [PORT] KEY\n");
    return false;
  }
  std::uint16_t port = kDefaultSyncPort;
  if (args.size() >= 2 && !parse_port(args[0], port)) {
    out("Error: invalid port '" + args[0] + "'\n");
    return false;
  }
  auto key = key_from(args.size() >= 2 ? args[1] : args[0], out);
  if (!key) return false;
  auto listener = Listener::bind("0.0.0.0", port);
  if (!listener) {
    out("Error binding port " + std::to_string(port) + ": " + listener.error().message() + "\n");
    return false;
  }
  out("Listening on " + listener->address() + "...\n");
  std::string peer;
  auto socket = listener->accept(&peer);
  if (!socket) {
    out("Error accepting connection: " + socket.error().message() + "\n");
    return false;
  }
  out("Connection from " + peer + "\n");
  auto summaries = serve_sync(connection, std::move(*socket), key->bytes());
  if (!summaries) {
    out("Error: " + io::shown_message(summaries.error()) + "\n");
    return false;
  }
  print_sync_summary(*summaries, out);
  return refresh(connection, out);
}

}  // namespace roz::sync
