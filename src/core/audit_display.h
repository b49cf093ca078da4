// What the shell's audit commands show: the verification of every audit
// generation, one record each, and the text form of a decoded entry detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/audit_verify.h"

namespace roz::core {

struct AuditVerificationRecord {
  std::string path;
  std::optional<std::uint64_t> chain_break_at;
  std::uint64_t entries_verified = 0;
  // As the generation's header declares it; nothing authenticates it.
  std::uint64_t header_entry_count = 0;
  bool chain_valid = true;
  // Why the generation's header cannot be read; empty when it can.
  std::string unreadable;
};

// "AES-256-CTR, Argon2id", "no errors", "3 errors", the text itself, ...
std::string audit_detail_text(const AuditDetail& detail);

}  // namespace roz::core
