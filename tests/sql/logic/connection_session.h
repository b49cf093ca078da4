// The session statement files run through: one SQL connection on a fresh
// in-memory database, so every statement takes the path a client's does
// (statement cache, literal-INSERT path, routing, implicit and explicit
// transactions).
#pragma once

#include <memory>
#include <optional>

#include "core/database.h"
#include "sql/connection/connection.h"
#include "statement_file.h"

namespace roz::sql::logic {

class ConnectionSession final : public Session {
 public:
  ConnectionSession();
  std::expected<Outcome, SqlError> execute(std::string_view sql) override;

 private:
  std::shared_ptr<core::Database> db_;
  std::optional<Connection> connection_;
};

}  // namespace roz::sql::logic
