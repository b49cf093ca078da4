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

constexpr std::string_view kChangedMeanwhile = "audit history changed while its verified snapshot was read";

// A failed write of a listing line, as the I/O error it was.
StorageError write_failure() { return StorageError::io(io::IoErrorKind::Other, std::strerror(errno != 0 ? errno : EIO)); }

std::string lossy(std::string_view text) {
  return core::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string right_aligned(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// The listing of every entry; a failure is the storage error to report.
std::expected<bool, StorageError> list_entries(core::Database& database, core::AuditLog& log, Writer& out) {
  auto opened = log.open_history(database.path());
  if (!opened) return std::unexpected(opened.error());
  const core::AuditHistory& history = opened->first;
  const platform::SecretKey& key = opened->second;
  if (const std::uint64_t short_by = log.missing_at_open(); short_by != 0) {
    return std::unexpected(
        core::invalid_data("audit history was short by " + std::to_string(short_by) + " entries when opened"));
  }
  auto rows = core::audit::verify_history(database.file_system(), history, key.bytes(), database.file_id());
  if (!rows) return std::unexpected(rows.error());
  for (const core::AuditHistoryRow& row : *rows) {
    const std::string generation = std::to_string(row.generation);
    if (!row.report.chain_valid) {
      return std::unexpected(core::invalid_data("audit generation " + generation + " failed authentication"));
    }
    if (row.report.header_entry_count > row.report.entries_verified) {
      return std::unexpected(
          core::invalid_data("audit generation " + generation + " is shorter than its header count"));
    }
  }

  std::uint64_t total = 0;
  for (std::size_t s = history.segments.size(); s-- > 0;) {
    const core::AuditSegment& segment = history.segments[s];
    core::audit::Tip tip = segment.header.chain_start();
    std::optional<std::uint64_t> previous;
    std::uint64_t read = 0;
    for (std::uint64_t offset = core::audit::kHeaderSize; segment.length > core::audit::kHeaderSize;) {
      auto entry = core::audit::read_entry(database.file_system(), segment.fd.get(), offset, segment.length);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) break;
      const core::audit::AuditEntry& e = **entry;
      const bool chained = core::audit::verify_entry_mac(key.bytes(), tip, e.mac_input, e.mac);
      if (!chained || (previous && (*previous == std::numeric_limits<std::uint64_t>::max() ||
                                    e.sequence() != *previous + 1))) {
        return std::unexpected(core::invalid_data(std::string(kChangedMeanwhile)));
      }
      if (read == 0 && !out.write("-- " + path_label(segment.path) + " --\n")) {
        return std::unexpected(write_failure());
      }
      const std::string detail = core::audit_detail_text(core::audit::decode_detail(e.kind(), e.detail()));
      std::string line = "[seq=" + right_aligned(std::to_string(e.sequence()), 4) + "] " +
                         right_aligned(std::to_string(e.timestamp_ns()), 20) + " " +
                         std::string(core::audit_event_name(static_cast<core::AuditEvent>(e.kind())));
      if (!detail.empty()) line += "  " + detail;
      if (!out.write(line + "\n")) {
        return std::unexpected(write_failure());
      }
      tip = e.mac;
      previous = e.sequence();
      ++read;
      offset = e.end_offset;
    }
    if (read != (*rows)[s].report.entries_verified) {
      return std::unexpected(core::invalid_data(std::string(kChangedMeanwhile)));
    }
    if (total > std::numeric_limits<std::uint64_t>::max() - read) {
      return std::unexpected(core::invalid_data("audit entry count overflow"));
    }
    total += read;
  }
  return out.write(total == 0 ? std::string("No audit entries.\n") : "Total: " + std::to_string(total) + " entries\n");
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
