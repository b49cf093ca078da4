// `.audit` and `.audit verify`: the tamper-evident audit log of the open
// database, listed entry by entry (oldest generation first) or checked
// generation by generation. The listing shows the entries the
// verification's own walk verifies, as it verifies them, then what it found
// against the rest (breaks, unreadable generations, header counts above the
// entries verified, a shortfall the open found). The copy of the audit key
// it works with is wiped when it ends. Messages go to the caller's writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/writer.h"
#include "core/database.h"

namespace roz::cli {

bool audit_command(const std::vector<std::string>& args, core::Database& database, Writer& out);

// The text shown for an audit generation file: its last path component
// when that is an ordinary name, else the whole path.
std::string path_label(std::string_view path);

}  // namespace roz::cli
