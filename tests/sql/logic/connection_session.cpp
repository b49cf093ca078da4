#include "connection_session.h"

#include <utility>

#include "sql/frontend/parse_statement.h"
#include "stand_in_session.h"
#include "support/catalog_fixture.h"

namespace roz::sql::logic {

namespace {

bool not_available_yet(const SqlError& error) { return error.message().ends_with(" is not available yet"); }

}  // namespace

ConnectionSession::ConnectionSession() : db_(roz::test::memory_database()) {
  auto opened = Connection::open(db_);
  if (opened) connection_.emplace(std::move(*opened));
}

std::expected<Outcome, SqlError> ConnectionSession::execute(std::string_view sql) {
  if (!connection_) return std::unexpected(SqlError::internal_fault("the session's connection did not open"));
  auto result = connection_->execute(sql);
  if (!result && not_available_yet(result.error()) && !connection_->in_transaction()) {
    auto statement = parse_statement(sql, false);
    if (statement) {
      if (auto written = run_stand_in_schema_statement(*db_, *statement)) {
        if (!*written) return std::unexpected(std::move(written->error()));
        if (auto refreshed = connection_->refresh_schema(); !refreshed) {
          return std::unexpected(std::move(refreshed.error()));
        }
        return Outcome{};
      }
    }
  }
  if (!result) return std::unexpected(std::move(result.error()));
  Outcome out;
  out.has_rows = result->query_result() != nullptr;
  if (out.has_rows) out.rows = take_rows(std::move(*result));
  return out;
}

}  // namespace roz::sql::logic
