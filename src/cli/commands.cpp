#include "cli/commands.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>

#include "cli/audit_command.h"
#include "cli/dump.h"
#include "cli/maintenance.h"
#include "cli/script.h"
#include "cli/sync_hooks.h"
#include "platform/out_of_memory.h"
#include "platform/path_text.h"
#include "sql/types/ascii_text.h"

namespace roz::cli {
namespace {

// Left-aligned in a field of `width` characters; a longer text is kept whole.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

bool on_off(const std::vector<std::string>& args, bool& field) {
  if (args.empty() || (args[0] != "on" && args[0] != "off")) return false;
  field = args[0] == "on";
  return true;
}

std::vector<std::string> sorted_tables(sql::Connection& connection, Writer& out, bool& ok) {
  auto names = connection.tables();
  if (!names) {
    out.write("Error: " + names.error().message() + "\n");
    ok = false;
    return {};
  }
  std::stable_sort(names->begin(), names->end());
  return std::move(*names);
}

// The tables that `.schema` and `.indexes` show: the one named, else all.
std::vector<std::string> named_or_all(const std::vector<std::string>& args, sql::Connection& connection, Writer& out,
                                      bool& ok) {
  if (!args.empty()) return {args[0]};
  return sorted_tables(connection, out, ok);
}

std::optional<sql::TableSchema> find_table(sql::Connection& connection, const std::string& name, Writer& out) {
  auto table = connection.table_schema(name);
  if (table && *table) return std::move(**table);
  out.write("Error: table '" + name + "' not found\n");
  return std::nullopt;
}

bool tables_command(sql::Connection& connection, Writer& out) {
  bool ok = true;
  for (const auto& name : sorted_tables(connection, out, ok)) out.write(name + "\n");
  return ok;
}

// Runs `show` for each table `.schema` or `.indexes` names; false when one
// of them is missing.
bool for_each_table(const std::vector<std::string>& args, sql::Connection& connection, Writer& out,
                    const std::function<void(const std::string&, const sql::TableSchema&)>& show) {
  bool ok = true;
  for (const auto& name : named_or_all(args, connection, out, ok)) {
    if (const auto table = find_table(connection, name, out)) {
      show(name, *table);
    } else {
      ok = false;
    }
  }
  return ok;
}

bool schema_command(const std::vector<std::string>& args, sql::Connection& connection, Writer& out) {
  return for_each_table(args, connection, out, [&](const std::string& name, const sql::TableSchema& table) {
    std::string text = "CREATE TABLE " + name + " (\n";
    const auto& columns = table.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) text += ",\n";
      text += "  " + columns[i].name + " " + columns[i].data_type.to_string();
      if (!columns[i].nullable) text += " NOT NULL";
    }
    std::string key;
    for (std::uint16_t position : table.primary_key()) {
      if (position >= columns.size()) continue;
      if (!key.empty()) key += ", ";
      key += columns[position].name;
    }
    if (!key.empty()) text += ",\n  PRIMARY KEY (" + key + ")";
    text += "\n);\n";
    out.write(text);
  });
}

bool indexes_command(const std::vector<std::string>& args, sql::Connection& connection, Writer& out) {
  return for_each_table(args, connection, out, [&](const std::string& name, const sql::TableSchema& table) {
    for (const auto& index : table.indexes) {
      std::string keys;
      for (const auto& key : index.keys) {
        const auto* column = std::get_if<sql::IndexKeyColumn>(&key);
        if (column == nullptr || column->position >= table.columns().size()) continue;
        if (!keys.empty()) keys += ", ";
        keys += table.columns()[column->position].name;
      }
      out.write(index.name + (index.unique ? " UNIQUE" : "") + " ON " + name + " (" + keys + ")\n");
    }
  });
}

bool stats_command(core::Database& database, Writer& out) {
  const io::CommitSlot slot = database.manager().commit_slot();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string root;
  for (std::uint8_t b : slot.merkle_root) {
    root += kDigits[b >> 4];
    root += kDigits[b & 0xF];
  }
  out.write("Tree depth:       " + std::to_string(slot.tree_depth) + "\n" +
            "Entry count:      " + std::to_string(slot.entry_count) + "\n" +
            "Total pages:      " + std::to_string(slot.total_pages) + "\n" +
            "High water mark:  " + std::to_string(slot.high_water_mark) + "\n" + "Merkle root:      " + root + "\n");
  return true;
}

bool backup_command(const std::vector<std::string>& args, core::Database& database, Writer& out) {
  if (args.empty()) {
    out.write("Usage: .backup PATH\n");
    return false;
  }
  if (auto done = database.backup(args[0], kMaintenancePatience); !done) {
    out.write("Error: " + done.error().message() + "\n");
    return false;
  }
  out.write("Backup created: " + args[0] + "\n");
  return true;
}

DotResult help_command(const std::vector<std::string>& args, Writer& out) {
  if (args.empty()) {
    for (const DotCommand& c : DOT_COMMANDS) out.write(padded(c.name, 16) + " " + padded(c.args, 12) + " " + std::string(c.help) + "\n");
    return DotResult::go_on(true);
  }
  const std::string wanted = args[0].starts_with('.') ? args[0] : "." + args[0];
  for (const DotCommand& c : DOT_COMMANDS) {
    if (c.name == wanted) {
      out.write(std::string(c.name) + " " + std::string(c.args) + "  -- " + std::string(c.help) + "\n");
      return DotResult::go_on(true);
    }
  }
  out.write("Unknown command: " + wanted + "\n");
  return DotResult::go_on(false);
}

DotResult mode_command(const std::vector<std::string>& args, ShellSettings& settings, Writer& out) {
  if (args.empty()) {
    out.write("Current mode: " + std::string(mode_name(settings.mode)) + "\n");
    return DotResult::go_on(true);
  }
  if (const auto mode = mode_from_name(args[0])) {
    settings.mode = *mode;
    return DotResult::go_on(true);
  }
  out.write("Unknown mode: " + args[0] + ". Use: box, table, csv, json, line\n");
  return DotResult::go_on(false);
}

}  // namespace

bool DotResult::ok() const {
  if (const auto* c = std::get_if<Continue>(&value)) return c->ok;
  if (const auto* q = std::get_if<Quit>(&value)) return q->ok;
  return true;
}

std::vector<std::string> split_dot_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

namespace {

// The commands whose first argument names a file.
bool takes_path(std::string_view command) {
  return command == ".open" || command == ".backup" || command == ".compact" || command == ".read" ||
         command == ".output";
}

// Runs the known dot command `command` with its arguments.
DotResult run_command(const std::string& command, const std::vector<std::string>& args, core::Database& database,
                      sql::Connection& connection, ShellSettings& settings, Writer& out) {
  // The system would cut the name at the NUL and use another file.
  if (takes_path(command) && !args.empty() && platform::holds_nul(args[0])) {
    out.write("Error: " + std::string(platform::kNulInPathMessage) + "\n");
    return DotResult::go_on(false);
  }
  if (command == ".help") return help_command(args, out);
  if (command == ".quit" || command == ".exit") return DotResult::quit(true);
  if (command == ".mode") return mode_command(args, settings, out);
  if (command == ".headers" || command == ".timer" || command == ".changes") {
    bool& field = command == ".headers" ? settings.headers : command == ".timer" ? settings.timer : settings.changes;
    if (on_off(args, field)) return DotResult::go_on(true);
    out.write("Usage: " + command + " on|off\n");
    return DotResult::go_on(false);
  }
  if (command == ".nullvalue") {
    if (args.empty()) {
      out.write("Current null display: \"" + settings.null_display + "\"\n");
    } else {
      settings.null_display = args[0];
    }
    return DotResult::go_on(true);
  }
  if (command == ".open") {
    if (args.empty()) {
      out.write("Usage: .open PATH\n");
      return DotResult::go_on(false);
    }
    if (connection.in_transaction()) {
      out.write("Error: COMMIT or ROLLBACK first\n");
      return DotResult::go_on(false);
    }
    return {DotResult::Open{args[0]}};
  }
  if (command == ".tables") return DotResult::go_on(tables_command(connection, out));
  if (command == ".schema") return DotResult::go_on(schema_command(args, connection, out));
  if (command == ".indexes") return DotResult::go_on(indexes_command(args, connection, out));
  if (command == ".stats") return DotResult::go_on(stats_command(database, out));
  if (command == ".backup") return DotResult::go_on(backup_command(args, database, out));
  if (command == ".compact") return DotResult::go_on(compact_command(args, database, out));
  if (command == ".verify") return DotResult::go_on(verify_command(database, out));
  if (command == ".upgrade") return DotResult::go_on(upgrade_command(database, out));
  if (command == ".audit") return DotResult::go_on(audit_command(args, database, out));
  if (command == ".rekey") return DotResult::go_on(rekey_command(database, settings, out));
  if (command == ".read") return read_command(args, database, connection, settings, out);
  if (command == ".output") return DotResult::go_on(output_command(args, settings, out));
  if (command == ".width") return DotResult::go_on(width_command(args, settings, out));
  if (command == ".dump") {
    StreamWriter file(settings.output ? settings.output.get() : stdout);
    Writer& sink = settings.output ? static_cast<Writer&>(file) : out;
    std::string failure;
    auto dumped =
        dump_command(connection, args.empty() ? std::nullopt : std::optional<std::string>(args[0]), sink, &failure);
    if (!dumped) {
      out.write("Error writing dump: " + dumped.error() + "\n");
      return DotResult::go_on(false);
    }
    if (!failure.empty()) {
      // The dump stream is often a file; the failure must reach the user.
      StreamWriter errors(stderr);
      errors.write(failure);
    }
    return DotResult::go_on(*dumped);
  }
  if (const SyncCommandHandler handler = sync_command(command)) {
    return DotResult::go_on(handler(args, database, connection, out));
  }
  out.write(command + " is not available yet\n");
  return DotResult::go_on(false);
}

// What a dot command was doing, for the report of memory that ran out
// while it ran.
std::string command_work(const std::string& command) {
  static constexpr std::pair<std::string_view, std::string_view> kWork[] = {
      {".tables", "listing the tables"},
      {".schema", "showing the schema"},
      {".indexes", "listing the indexes"},
      {".stats", "reading the database statistics"},
      {".backup", "making the backup"},
      {".compact", "compacting the database"},
      {".verify", "checking the database's integrity"},
      {".upgrade", "upgrading the file"},
      {".audit", "reading the audit log"},
      {".rekey", "changing the passphrase"},
      {".dump", "dumping the database"},
      {".read", "running the script"},
      {".sync", "pushing the tables to the listener"},
      {".listen", "serving the push"},
      {".nodeid", "getting the node id"},
  };
  for (const auto& [name, work] : kWork) {
    if (name == command) return std::string(work) + " (" + command + ")";
  }
  return "running " + command;
}

}  // namespace

DotResult dispatch_dot_command(std::string_view line, core::Database& database, sql::Connection& connection,
                               ShellSettings& settings, Writer& out) {
  std::vector<std::string> args = split_dot_words(line);
  const std::string command = args.empty() ? std::string() : sql::ascii_lower(args.front());
  if (!args.empty()) args.erase(args.begin());
  const auto known = std::find_if(DOT_COMMANDS.begin(), DOT_COMMANDS.end(),
                                  [&](const DotCommand& c) { return c.name == command; });
  if (known == DOT_COMMANDS.end()) {
    out.write("Unknown command: " + command + ". Use .help for available commands.\n");
    return DotResult::go_on(false);
  }
  // Memory that runs out fails this command alone: what it held is released
  // on the way out, and the shell reads on as after any failed command.
  try {
    const std::string work = command_work(command);
    return platform::naming_out_of_memory({"out of memory while ", work}, [&] {
      return run_command(command, args, database, connection, settings, out);
    });
  } catch (const std::bad_alloc& failure) {
    try {
      const bool named = dynamic_cast<const platform::OutOfMemory*>(&failure) != nullptr;
      out.write("Error: ");
      out.write(named ? failure.what() : "out of memory");
      out.write("\n");
    } catch (const std::bad_alloc&) {
      // A writer that cannot take the report (one that collects in memory)
      // leaves the failure to the result.
    }
    return DotResult::go_on(false);
  }
}

}  // namespace roz::cli
