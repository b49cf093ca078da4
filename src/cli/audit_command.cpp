#include "cli/audit_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "core/audit_segment.h"
#include "core/audit_verify.h"
#include "core/utf8_text.h"
#include "sql/types/ascii_text.h"

namespace roz::cli {
namespace {

using io::StorageError;

// A failed write of a listing line, as the I/O error it was.
StorageError write_failure() { return StorageError::io(io::IoErrorKind::Other, std::strerror(errno != 0 ? errno : EIO)); }

std::string lossy(std::string_view text) {
  return core::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string right_aligned(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// The listing of every entry that verifies, oldest generation first, then
// what verification found against the rest: a break, a header count above
// the entries verified, a shortfall the open found. True when there is
// none of these; a failure is the storage error to report.
std::expected<bool, StorageError> list_entries(core::Database& database, core::AuditLog& log, Writer& out) {
  auto opened = log.open_history(database.path());
  if (!opened) return std::unexpected(opened.error());
  const core::AuditHistory& history = opened->first;
  const platform::SecretKey& key = opened->second;
  std::uint64_t total = 0;
  std::optional<std::size_t> listing;  // the segment whose entries are being listed
  bool written = true;
  auto rows = core::audit::verify_history(
      database.file_system(), history, key.bytes(), database.file_id(),
      [&](std::size_t segment, const core::audit::AuditEntry& e) {
        if (!written) return;
        if (listing != segment) {
          listing = segment;
          written = out.write("-- " + path_label(history.segments[segment].path) + " --\n");
        }
        const std::string detail = core::audit_detail_text(core::audit::decode_detail(e.kind(), e.detail()));
        std::string line = "[seq=" + right_aligned(std::to_string(e.sequence()), 4) + "] " +
                           right_aligned(std::to_string(e.timestamp_ns()), 20) + " " +
                           std::string(core::audit_event_name(static_cast<core::AuditEvent>(e.kind())));
        if (!detail.empty()) line += "  " + detail;
        written = written && out.write(line + "\n");
        ++total;
      });
  if (!rows) return std::unexpected(rows.error());
  if (!written) return std::unexpected(write_failure());

  std::string tail =
      total == 0 ? std::string("No audit entries.\n") : "Total: " + std::to_string(total) + " entries\n";
  bool whole = true;
  for (const core::AuditHistoryRow& row : *rows) {
    const std::string label = path_label(row.path);
    if (!row.report.chain_valid) {
      whole = false;
      const auto& at = row.report.chain_break_at;
      if (!row.unreadable.empty()) {
        tail += label + ": unreadable: " + row.unreadable + "\n";
      } else {
        tail += at ? label + ": chain break at sequence " + std::to_string(*at) + "\n" : label + ": BROKEN\n";
      }
    } else if (row.report.header_entry_count > row.report.entries_verified) {
      whole = false;
      tail += label + ": its header counts " + std::to_string(row.report.header_entry_count) + " entries, " +
              std::to_string(row.report.entries_verified) + " verified\n";
    }
  }
  if (const std::uint64_t short_by = log.missing_at_open(); short_by != 0) {
    whole = false;
    tail += "audit history was short by " + std::to_string(short_by) + " entries when opened\n";
  }
  if (!out.write(tail)) return std::unexpected(write_failure());
  return whole;
}

bool verify_history(core::Database& database, Writer& out) {
  std::uint64_t short_by = database.audit_missing_at_open().value_or(0);
  auto reports = database.verify_audit_history();
  if (!reports) {
    out.write("Error: " + reports.error().message() + "\n");
    return false;
  }
  std::uint64_t verified = 0;
  bool broken = false;
  for (const core::AuditVerificationRecord& r : *reports) {
    verified += r.entries_verified;
    const std::string label = path_label(r.path);
    std::string text;
    if (r.chain_valid) {
      if (r.header_entry_count > r.entries_verified) {
        const std::uint64_t missing = r.header_entry_count - r.entries_verified;
        short_by = missing > std::numeric_limits<std::uint64_t>::max() - short_by
                       ? std::numeric_limits<std::uint64_t>::max()
                       : short_by + missing;
      }
      text = label + ": valid (" + std::to_string(r.entries_verified) + " entries)\n";
    } else {
      broken = true;
      text = label + ": BROKEN\n";
      if (!r.unreadable.empty()) text += "  unreadable: " + r.unreadable + "\n";
      if (r.chain_break_at) text += "  chain break at sequence: " + std::to_string(*r.chain_break_at) + "\n";
      if (r.header_entry_count != r.entries_verified) {
        text += "  header declared " + std::to_string(r.header_entry_count) + ", verified " +
                std::to_string(r.entries_verified) + " before the break\n";
      }
    }
    if (!out.write(text)) return false;
  }
  std::string summary = "Entries verified: " + std::to_string(verified) + "\n" +
                        "HMAC chain: " + (broken ? "BROKEN" : "valid") + "\n";
  summary += short_by != 0 ? "Header-count consistency: short by " + std::to_string(short_by) +
                                 " entries (count is not authenticated)\n"
                           : std::string("Header-count consistency: no mismatch observed (not an anti-rollback "
                                         "guarantee)\n");
  if (!out.write(summary)) return false;
  return !broken && short_by == 0;
}

}  // namespace

std::string path_label(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return lossy(path);
  return lossy(last);
}

bool audit_command(const std::vector<std::string>& args, core::Database& database, Writer& out) {
  if (args.size() > 1 || (args.size() == 1 && !sql::equals_ignoring_ascii_case(args[0], "verify"))) {
    out.write("Usage: .audit [verify]\n");
    return false;
  }
  if (args.size() == 1) return verify_history(database, out);
  core::AuditLog* log = database.audit_log();
  if (log == nullptr) {
    out.write("Audit logging is not enabled.\n");
    return true;
  }
  auto listed = list_entries(database, *log, out);
  if (!listed) {
    out.write("Error verifying audit history: " + listed.error().message() + "\n");
    return false;
  }
  return *listed;
}

}  // namespace roz::cli
