// ScriptTransaction: what a script (a `.read` file, piped input, the init
// file) does when one of its statements fails. Outside a transaction, or
// inside one that someone else began (the prompt, an enclosing file), the
// failure is reported and the script goes on. Inside a transaction that
// this script began with its own BEGIN, going on would commit the rest
// without the failed statement, so the script stops there: the transaction
// is rolled back and the failure names the line, and a restore is all or
// nothing. A nested `.read` is a script of its own with its own guard.
#pragma once

#include <string>
#include <string_view>

#include "sql/connection/connection.h"

namespace roz::cli {

class ScriptTransaction {
 public:
  ScriptTransaction(sql::Connection& connection, std::string source)
      : connection_(connection), source_(std::move(source)) {}

  // Before each statement of the script.
  void before_statement() { was_open_ = connection_.in_transaction(); }
  // After it ran. Empty when the script goes on; otherwise the failure
  // found the script's own transaction open: it has been rolled back, and
  // the text (one line, with its line feed) says where the script stopped.
  std::string after_statement(bool ok, std::size_t line);

 private:
  sql::Connection& connection_;
  std::string source_;
  bool was_open_ = false;
  bool began_ = false;  // the open transaction is this script's
};

}  // namespace roz::cli
