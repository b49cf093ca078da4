#include "cli/maintenance.h"

#include <algorithm>
#include <mutex>
#include <span>

#include "cli/terminal.h"
#include "core/passphrase.h"
#include "sql/schema/row_check.h"
#include "txn/writer_turn.h"

namespace roz::cli {
namespace {

// The steps of `.upgrade`; the three status texts, or the error that
// stopped it.
struct UpgradeOutcome {
  std::size_t tables = 0;
  bool flag_set = false;
  bool audit_upgraded = false;
};

std::expected<void, io::StorageError> refresh_and_commit(core::Database& database,
                                                         std::span<const std::vector<std::uint8_t>> names) {
  auto txn = database.begin_write();
  if (!txn) return std::unexpected(txn.error());
  if (auto refreshed = txn->refresh_tables(names); !refreshed) return refreshed;  // dropped: rolled back
  if (auto committed = std::move(*txn).commit(); !committed) return std::unexpected(committed.error());
  return {};
}

std::expected<UpgradeOutcome, io::StorageError> upgrade(core::Database& database) {
  UpgradeOutcome outcome;
  txn::TxnManager& manager = database.manager();
  // The writer's turn first, before any lock, as every writer takes it; its
  // commits are built on it, and between them and after them it holds the
  // flag, so the slots confirmed below stay the last ones written.
  const buffer::SharedCancelToken cancel = database.cancel_token();
  auto turn = txn::WriterTurn::take(manager, cancel.get(), kMaintenancePatience);
  if (!turn) return std::unexpected(turn.error());
  std::lock_guard maintenance(database.maintenance_lock());
  core::KeyFileState& key_file = database.key_file();
  const bool has_key_file = !key_file.path().empty();
  std::unique_lock<std::mutex> key_file_lock;
  if (has_key_file) {
    key_file_lock = std::unique_lock(key_file.lock());
    if (auto checked = key_file.reread(); !checked) return std::unexpected(checked.error());
  }

  auto catalog = manager.read_catalog();
  if (!catalog) return std::unexpected(catalog.error());
  std::vector<std::vector<std::uint8_t>> names;
  names.reserve(catalog->size());
  for (auto& [name, descriptor] : *catalog) names.push_back(std::move(name));
  outcome.tables = names.size();
  // Each commit writes the inactive slot position, so two commits rewrite
  // both slots in the current, authenticated encoding.
  if (auto first = refresh_and_commit(database, names); !first) return std::unexpected(first.error());
  if (auto second = refresh_and_commit(database, {}); !second) return std::unexpected(second.error());

  core::AuditLog* log = database.audit_log();
  if (log != nullptr) {
    auto upgraded = log->upgrade_to_v2();
    if (!upgraded) return std::unexpected(upgraded.error());
    outcome.audit_upgraded = *upgraded;
  }

  if (auto confirmed = manager.verify_v1_slots(); !confirmed) return std::unexpected(confirmed.error());
  if (has_key_file) {
    auto record = key_file.reread();
    if (!record) return std::unexpected(record.error());
    const bool audit = log != nullptr;
    const bool authenticated = (record->flags & crypto::kFlagAuthenticated) != 0;
    const bool audit_v2 = (record->flags & crypto::kFlagAuditV2) != 0;
    if (record->cipher_id == 1 || !authenticated || (audit && !audit_v2)) {
      if (!authenticated) record->require_authenticated_slots(key_file.mac_key());
      if (audit) {
        record->require_audit_v2(key_file.mac_key());
      } else {
        record->reseal(key_file.mac_key());
      }
      auto written = key_file.write(*record);
      if (!written) return std::unexpected(written.error());
      if (auto durable = core::post_operation_result("authenticated format policy upgrade", std::move(*written), {});
          !durable) {
        return std::unexpected(durable.error());
      }
    }
  }
  auto flag = manager.mark_v1_required();
  if (!flag) return std::unexpected(flag.error());
  outcome.flag_set = *flag;
  return outcome;
}

}  // namespace

bool upgrade_command(core::Database& database, Writer& out) {
  auto outcome = upgrade(database);
  if (!outcome) {
    out.write("Error: " + outcome.error().message() + "\n");
    return false;
  }
  out.write("Tables refreshed: " + std::to_string(outcome->tables) + "\n" +
            "Commit slots: " + (outcome->flag_set ? "sealed V1, header flag set" : "resealed, flag pending") + "\n" +
            "Audit log: " + (outcome->audit_upgraded ? "upgraded to v2" : "already current (or disabled)") + "\n");
  return true;
}


bool compact_command(const std::vector<std::string>& args, core::Database& database, Writer& out) {
  if (args.empty()) {
    out.write("Usage: .compact PATH\n");
    return false;
  }
  if (auto done = database.compact(args[0], kMaintenancePatience); !done) {
    out.write("Error: " + done.error().message() + "\n");
    return false;
  }
  out.write("Compacted to: " + args[0] + "\n");
  return true;
}

bool verify_command(core::Database& database, Writer& out) {
  auto report = sql::check_integrity(database, true, kMaintenancePatience);
  if (!report) {
    out.write("Error: " + report.error().message() + "\n");
    return false;
  }
  out.write("Pages checked: " + std::to_string(report->pages_checked) + "\n");
  if (report->findings.empty()) {
    out.write("No errors found.\n");
    return true;
  }
  out.write("Errors found: " + std::to_string(report->findings.size()) + "\n");
  for (const auto& finding : report->findings) out.write("  " + finding.message() + "\n");
  if (const std::uint64_t altered = report->tampered_count(); altered != 0) {
    out.write(std::to_string(altered) + " of those mean the bytes on disk were altered, not merely unreadable.\n");
  }
  return false;
}

bool rekey_command(core::Database& database, ShellSettings& settings, Writer& out) {
  platform::SecretBuffer answers[3];
  const char* prompts[3] = {"Current passphrase: ", "New passphrase: ", "Confirm new passphrase: "};
  for (int i = 0; i < 3; ++i) {
    auto typed = read_passphrase(prompts[i]);
    if (!typed) {
      out.write("Error: " + typed.error() + "\n");
      return false;
    }
    answers[i] = std::move(*typed);
  }
  if (answers[1].size() != answers[2].size() || !std::equal(answers[1].begin(), answers[1].end(), answers[2].begin())) {
    out.write("Error: passphrases do not match\n");
    return false;
  }
  if (auto changed = database.change_passphrase(answers[0], answers[1]); !changed) {
    out.write("Error: " + changed.error().message() + "\n");
    return false;
  }
  if (settings.held_passphrase != nullptr) *settings.held_passphrase = std::move(answers[1]);
  out.write("Passphrase changed successfully.\n");
  return true;
}

}  // namespace roz::cli
