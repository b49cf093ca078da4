#include "cli/script_transaction.h"

namespace roz::cli {

std::string ScriptTransaction::after_statement(bool ok, std::size_t line) {
  const bool open = connection_.in_transaction();
  if (ok || !began_ || !was_open_) {
    if (!was_open_ && open) began_ = true;
    if (!open) began_ = false;
    return {};
  }
  began_ = false;
  std::string stopped = "Error: line " + std::to_string(line) + " of " + source_ +
                        ": the transaction begun by this script was rolled back; its remaining lines are not run\n";
  if (open) {
    if (auto rolled = connection_.execute("ROLLBACK"); !rolled) {
      stopped += "Error: rolling back: " + rolled.error().message() + "\n";
    }
  }
  return stopped;
}

}  // namespace roz::cli
