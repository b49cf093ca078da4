// A connection over a fresh in-memory database for tests that drive SQL as
// a client does: statements that must succeed, and results as text lines
// that compare as a whole.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"

namespace roz::test {

class ConnectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = memory_database();
    auto opened = sql::Connection::open(db_);
    ASSERT_TRUE(opened.has_value());
    connection_.emplace(std::move(*opened));
  }

  void exec(const std::string& sql) {
    auto r = connection_->execute(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // Each row as its values, each followed by '|' (NULL as "NULL"); an error
  // as the one line "ERROR " and its message.
  std::vector<std::string> row_lines(const std::string& sql) {
    auto r = connection_->execute(sql);
    if (!r) return {"ERROR " + r.error().message()};
    std::vector<std::string> lines;
    for (const sql::Row& row : sql::take_rows(std::move(*r)).rows) {
      std::string line;
      for (const sql::Value& v : row) line += (v.is_null() ? std::string("NULL") : sql::format_value(v)) + "|";
      lines.push_back(std::move(line));
    }
    return lines;
  }

  std::shared_ptr<core::Database> db_;
  std::optional<sql::Connection> connection_;
};

}  // namespace roz::test
