// A small database for the query-execution tests: tables created from
// column lists with their rows given as SQL literals, and statements run
// through the query entry in a read snapshot or in the write transaction,
// their results shown as compact text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/cancel_token.h"
#include "core/database.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"

namespace roz::sql::testing {

class QueryDb {
 public:
  QueryDb();

  // Creates the table and writes its rows and index entries.
  void create(const TableSchema& table, const std::vector<Row>& rows);

  // "a, b: 1, 'x'; 2, NULL", or "ERROR <message>". `write` runs in the write
  // transaction after it wrote `pending` into `table` (not committed).
  std::string run(std::string_view sql, buffer::SharedCancelToken token = nullptr);
  std::string run_in_write(std::string_view sql, const TableSchema* table = nullptr,
                           const std::vector<Row>& pending = {});

  core::Database& database() { return *db_; }
  const SchemaCache& schema();

 private:
  std::shared_ptr<core::Database> db_;
  std::optional<SchemaCache> cache_;
};

}  // namespace roz::sql::testing
