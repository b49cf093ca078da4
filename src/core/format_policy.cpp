// The format-policy upgrade of the key file and the audit history as the
// shell shows it (.upgrade, .audit).
#include <string>

#include "core/audit_display.h"
#include "core/audit_log.h"
#include "core/database.h"
#include "core/passphrase.h"

namespace roz::core {

using io::StorageError;

std::expected<std::pair<AuditHistory, platform::SecretKey>, StorageError> AuditLog::open_history(
    const std::string& database_path) {
  std::lock_guard lock(mu_);
  platform::SecretKey key = audit_key_.clone();
  auto history = audit::open_history(fs_, database_path);
  if (!history) return std::unexpected(history.error());
  return std::pair{std::move(*history), std::move(key)};
}

std::expected<crypto::KeyFile, StorageError> Database::read_key_file_for_upgrade() {
  std::lock_guard lock(key_file_->lock());
  return key_file_->reread();
}

std::pair<Database::Result, std::optional<crypto::KeyFile>> Database::write_key_file_for_upgrade(
    const crypto::KeyFile& record) {
  if (auto here = in_opener(); !here) return {here, std::nullopt};
  std::lock_guard lock(key_file_->lock());
  auto written = key_file_->write(record);
  if (!written) return {std::unexpected(written.error()), std::nullopt};
  return {post_operation_result("authenticated format policy upgrade", std::move(*written), Result{}), record};
}

std::expected<std::vector<AuditVerificationRecord>, StorageError> Database::verify_audit_history() {
  if (!audit_) return std::unexpected(StorageError::io(IoErrorKind::Other, "audit logging is not enabled"));
  auto opened = audit_->open_history(path_);
  if (!opened) return std::unexpected(opened.error());
  auto rows = audit::verify_history(fs_, opened->first, opened->second.bytes(), file_id_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<AuditVerificationRecord> records;
  records.reserve(rows->size());
  for (auto& row : *rows) {
    records.push_back({std::move(row.path), row.report.chain_break_at, row.report.entries_verified,
                       row.report.header_entry_count, row.report.chain_valid, std::move(row.unreadable)});
  }
  return records;
}

std::optional<std::uint64_t> Database::audit_missing_at_open() const {
  if (!audit_) return std::nullopt;
  return audit_->missing_at_open();
}

std::string audit_detail_text(const AuditDetail& detail) {
  switch (detail.kind) {
    case AuditDetail::Kind::None: return "";
    case AuditDetail::Kind::CipherAndKdf: {
      const std::string kdf = detail.kdf == 0 ? "Argon2id" : "PBKDF2-HMAC-SHA256";
      if (detail.cipher) return "legacy ChaCha20 request recorded; effective AES-256-CTR, " + kdf;
      return "AES-256-CTR, " + kdf;
    }
    case AuditDetail::Kind::Text: return detail.text;
    case AuditDetail::Kind::ErrorCount:
      if (detail.count == 0) return "no errors";
      if (detail.count == 1) return "1 error";
      return std::to_string(detail.count) + " errors";
    case AuditDetail::Kind::Undecoded: return std::to_string(detail.bytes.size()) + " undecoded bytes";
  }
  return "";
}

}  // namespace roz::core
