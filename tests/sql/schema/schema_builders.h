// Small builders of catalog records for the schema tests: columns, indexes
// and tables whose expressions come from SQL text, and a byte builder for
// hand-made catalog values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/schema/stored_expr.h"
#include "sql/schema/table_schema.h"
#include "sql/eval/eval_test_util.h"

namespace roz::sql::testing {

inline ExprPtr expr_of(std::string_view sql) {
  auto e = parse_stored_expr(sql);
  EXPECT_TRUE(e.has_value()) << sql;
  return std::make_shared<const Expr>(e ? std::move(*e) : Expr::literal(Value::null()));
}

inline ColumnDef column(std::string name, DataType type, bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  c.nullable = nullable;
  if (type.kind == ValueKind::Interval) c.collation = Collation::IntervalLength;
  return c;
}

inline ColumnDef with_default(ColumnDef c, std::string sql) {
  c.default_expr = expr_of(sql);
  c.default_sql = std::move(sql);
  return c;
}

inline ColumnDef with_check(ColumnDef c, std::string sql, std::optional<std::string> name = std::nullopt) {
  c.check_expr = expr_of(sql);
  c.check_sql = std::move(sql);
  c.check_name = std::move(name);
  return c;
}

inline ColumnDef generated(ColumnDef c, std::string sql, GeneratedKind kind = GeneratedKind::Virtual) {
  c.generated_expr = expr_of(sql);
  c.generated_sql = std::move(sql);
  c.generated_kind = kind;
  return c;
}

inline ColumnDef collated(ColumnDef c, Collation collation) {
  c.collation = collation;
  return c;
}

// A plain B-tree index over columns, or over expressions for the entries
// written as "expr:SQL".
inline IndexDef index_on(std::string name, std::vector<std::string> keys_or_positions, bool unique = false) {
  IndexDef index;
  index.name = std::move(name);
  index.unique = unique;
  for (std::string& k : keys_or_positions) {
    if (k.starts_with("expr:")) {
      std::string sql = k.substr(5);
      index.keys.emplace_back(IndexKeyExpression{expr_of(sql), sql});
    } else {
      index.keys.emplace_back(IndexKeyColumn{static_cast<std::uint16_t>(std::stoi(k))});
    }
  }
  return index;
}

inline IndexDef collated_key(IndexDef index, std::size_t key, Collation collation) {
  std::get<IndexKeyColumn>(index.keys[key]).collation = collation;
  return index;
}

inline IndexDef partial(IndexDef index, std::string predicate) {
  index.predicate_expr = expr_of(predicate);
  index.predicate_sql = std::move(predicate);
  return index;
}

// Positions are numbered in list order.
inline TableSchema table_of(std::string name, std::vector<ColumnDef> columns, std::vector<std::uint16_t> key,
                            std::vector<IndexDef> indexes = {}, std::vector<std::uint16_t> dropped = {}) {
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].position = static_cast<std::uint16_t>(i);
  auto t = TableSchema::create(std::move(name), std::move(columns), std::move(key), std::move(indexes), {}, {},
                               std::move(dropped));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return std::move(*t);
}

inline std::string shown(std::span<const Value> row) {
  std::string out;
  for (const Value& v : row) out += (out.empty() ? "" : ", ") + show(v);
  return out;
}

// The key encoding of the values, one after the other.
inline std::vector<std::uint8_t> key_of(std::initializer_list<Value> values) {
  std::vector<std::uint8_t> out;
  for (const Value& v : values) encode_key_value(v, out);
  return out;
}

// A stored row of the values, in slot order.
inline std::vector<std::uint8_t> row_of(std::vector<Value> values) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_row(values, out).has_value());
  return out;
}

// Hand-made catalog values, little-endian.
class ByteBuilder {
 public:
  ByteBuilder& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteBuilder& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
  ByteBuilder& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
  ByteBuilder& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
  ByteBuilder& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  ByteBuilder& s16(std::string_view s) { return u16(static_cast<std::uint16_t>(s.size())).raw(s); }
  ByteBuilder& s32(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
  ByteBuilder& bytes(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const std::vector<std::uint8_t>& get() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace roz::sql::testing
