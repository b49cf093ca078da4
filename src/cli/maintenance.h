// The maintenance commands on the open database file: `.compact PATH`
// writes a compacted copy, `.verify` runs the full integrity check and says
// which findings mean the bytes on disk were altered, `.rekey` changes the
// passphrase after asking for it three times without echo. Messages go to
// the caller's writer; each returns whether it succeeded.
#pragma once

#include <string>
#include <vector>

#include "cli/writer.h"
#include "core/database.h"

namespace roz::cli {

bool compact_command(const std::vector<std::string>& args, core::Database& database, Writer& out);
bool verify_command(core::Database& database, Writer& out);
bool rekey_command(core::Database& database, Writer& out);

}  // namespace roz::cli
