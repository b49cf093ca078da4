// The integrity check's row pass over rows an older build could store, with
// text that is not UTF-8 in a TEXT column, in a JSON column, in a TEXT key,
// and inside a JSONB string or key and a TSVECTOR lexeme: every page
// passes, each such row is one finding naming its table and key, and the
// sound rows beside them are not reported.
#include "sql/schema/row_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/fts/tsvector.h"
#include "sql/types/cast.h"
#include "support/catalog_fixture.h"
#include "support/hex.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

// A row encoded with '?' in its text, then that byte made 0xFF: what the
// encoders refuse now and an older build wrote.
std::vector<std::uint8_t> stored_with_bad_byte(std::vector<Value> values) {
  std::vector<std::uint8_t> row;
  EXPECT_TRUE(encode_row(values, row).has_value());
  const auto at = std::find(row.begin(), row.end(), std::uint8_t{'?'});
  EXPECT_NE(at, row.end());
  *at = 0xFF;
  return row;
}

// The stored forms, made by the engine's own writers.
Value jsonb(std::string_view text) {
  auto value = cast_value(Value::text(text), DataType(ValueKind::Jsonb));
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}
Value tsvector(std::initializer_list<std::string_view> lexemes) {
  fts::TsVectorBuilder builder;
  for (std::string_view lexeme : lexemes) EXPECT_TRUE(builder.add_lexeme(lexeme).has_value());
  return Value::tsvector(fts::encode_tsvector(std::move(builder)));
}

std::vector<std::uint8_t> key_of(const Value& value) {
  std::vector<std::uint8_t> key;
  encode_key_value(value, key);
  return key;
}

std::vector<std::string> messages(const txn::integrity::IntegrityReport& report) {
  std::vector<std::string> out;
  for (const auto& finding : report.findings) {
    EXPECT_EQ(finding.kind_name(), "row_decode_failed");
    EXPECT_FALSE(finding.is_tampered());
    out.push_back(finding.message());
  }
  return out;
}

TEST(RowCheck, ReportsEachStoredRowThatDoesNotDecode) {
  auto db = test::memory_database();
  auto connection = Connection::open(db);
  ASSERT_TRUE(connection.has_value());
  for (const char* sql : {"CREATE TABLE v (id INTEGER PRIMARY KEY, s TEXT, j JSON)",
                          "CREATE TABLE w (name TEXT PRIMARY KEY, n INTEGER)",
                          "CREATE TABLE x (id INTEGER PRIMARY KEY, jb JSONB, tv TSVECTOR)",
                          "INSERT INTO v VALUES (1, 'ok', '{}'), (4, 'also ok', NULL)",
                          "INSERT INTO w VALUES ('fine', 1)",
                          "INSERT INTO x VALUES (1, '{\"k\": [\"fine\"]}', to_tsvector('fine'))"}) {
    ASSERT_TRUE(connection->execute(sql).has_value()) << sql;
  }
  auto sound = check_integrity(*db, true, std::nullopt);
  ASSERT_TRUE(sound.has_value()) << sound.error().message();
  EXPECT_TRUE(sound->ok());

  const std::vector<std::uint8_t> bad_key = key_of(Value::text("k\xff"));
  std::vector<std::uint8_t> one;
  ASSERT_TRUE(encode_row(std::vector<Value>{Value::integer(1)}, one).has_value());
  test::write_catalog(*db, [&](txn::WriteTxn& w) {
    const auto v = txn::name_bytes("v");
    EXPECT_TRUE(w.insert(v, key_of(Value::integer(2)), stored_with_bad_byte({Value::text("bad?"), Value()})).has_value());
    EXPECT_TRUE(w.insert(v, key_of(Value::integer(3)), stored_with_bad_byte({Value(), Value::json("\"?\"")})).has_value());
    EXPECT_TRUE(w.insert(txn::name_bytes("w"), bad_key, one).has_value());
    const auto x = txn::name_bytes("x");
    EXPECT_TRUE(w.insert(x, key_of(Value::integer(2)), stored_with_bad_byte({jsonb("{\"k\": [\"ba?\"]}"), Value()}))
                    .has_value());
    EXPECT_TRUE(w.insert(x, key_of(Value::integer(3)), stored_with_bad_byte({jsonb("{\"k?\": 1}"), Value()}))
                    .has_value());
    EXPECT_TRUE(w.insert(x, key_of(Value::integer(4)), stored_with_bad_byte({Value(), tsvector({"fine", "la?"})}))
                    .has_value());
  });
  EXPECT_FALSE(connection->execute("SELECT * FROM v").has_value());

  auto report = check_integrity(*db, true, std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_GT(report->pages_checked, 0u);
  EXPECT_EQ(messages(*report),
            (std::vector<std::string>{
                "row (2) of table `v` cannot be decoded: invalid value: invalid UTF-8 in column",
                "row (3) of table `v` cannot be decoded: invalid value: invalid UTF-8 in JSON column",
                "row (x'" + test::to_hex(bad_key) + "') of table `w` cannot be decoded: invalid value: invalid UTF-8 in key",
                "row (2) of table `x` cannot be decoded: invalid value: JSONB string is not valid UTF-8 at byte 2",
                "row (3) of table `x` cannot be decoded: invalid value: JSONB string is not valid UTF-8 at byte 1",
                "row (4) of table `x` cannot be decoded: invalid value: TSVECTOR lexeme is not valid UTF-8 at byte 2",
            }));
}

}  // namespace
}  // namespace roz::sql
