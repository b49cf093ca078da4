#include "cli/maintenance.h"

#include <algorithm>

#include "cli/terminal.h"

namespace roz::cli {

bool compact_command(const std::vector<std::string>& args, core::Database& database, Writer& out) {
  if (args.empty()) {
    out.write("Usage: .compact PATH\n");
    return false;
  }
  if (auto done = database.compact(args[0]); !done) {
    out.write("Error: " + done.error().message() + "\n");
    return false;
  }
  out.write("Compacted to: " + args[0] + "\n");
  return true;
}

bool verify_command(core::Database& database, Writer& out) {
  auto report = database.integrity_check(true);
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

bool rekey_command(core::Database& database, Writer& out) {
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
  out.write("Passphrase changed successfully.\n");
  return true;
}

}  // namespace roz::cli
