#include "connection_session.h"

#include <utility>

#include "support/catalog_fixture.h"

namespace roz::sql::logic {

ConnectionSession::ConnectionSession() : db_(roz::test::memory_database()) {
  auto opened = Connection::open(db_);
  if (opened) connection_.emplace(std::move(*opened));
}

std::expected<Outcome, SqlError> ConnectionSession::execute(std::string_view sql) {
  if (!connection_) return std::unexpected(SqlError::internal_fault("the session's connection did not open"));
  auto result = connection_->execute(sql);
  if (!result) return std::unexpected(std::move(result.error()));
  Outcome out;
  out.has_rows = result->query_result() != nullptr;
  if (out.has_rows) out.rows = take_rows(std::move(*result));
  return out;
}

}  // namespace roz::sql::logic
