// Statements from SQL text for the planner and executor tests: a SELECT's
// WHERE, the whole SELECT block, and a compact spelling of access paths.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql/frontend/parse_statement.h"
#include "sql/planner/access_path.h"
#include "sql/schema/schema_builders.h"
#include "support/hex.h"

namespace roz::sql::testing {

// The one SELECT block of `sql`; a failed parse fails the test.
inline SelectStmt select_of(std::string_view sql) {
  auto statement = parse_statement(sql, false);
  EXPECT_TRUE(statement.has_value()) << sql << ": " << (statement ? "" : statement.error().message());
  if (!statement || !statement->is<SelectQuery>()) return {};
  auto& query = statement->as<SelectQuery>();
  if (!query.body.is<SelectStmt>()) return {};
  return std::move(query.body.as<SelectStmt>());
}

// The WHERE of "SELECT * FROM t WHERE {condition}".
inline Expr where_of(std::string_view condition) {
  SelectStmt select = select_of("SELECT * FROM t WHERE " + std::string(condition));
  EXPECT_TRUE(select.where_clause.has_value()) << condition;
  return select.where_clause ? std::move(*select.where_clause) : Expr::literal(Value::null());
}

inline std::string shown_bounds(const std::vector<RangeBound>& bounds) {
  std::string out = "[";
  for (const RangeBound& b : bounds) {
    if (out.size() > 1) out += ", ";
    out += std::string(enum_name(b.op)) + " " + show(b.value);
  }
  return out + "]";
}

inline std::string shown_values(const std::vector<Value>& values) {
  std::string out = "[";
  for (const Value& v : values) out += (out.size() > 1 ? ", " : "") + show(v);
  return out + "]";
}

// FullScan; PkLookup [5] covers; PkSet [<key hex> ...]; PkPrefix [1]; PkRange [GtEq 6] from 0486
// covers; Index ix [prefix 1] [Gt 2] unique; Inverted [cat, dog] recheck
// (term bytes outside printable ASCII as \xNN).
inline std::string shown(const AccessPath& path) {
  if (path.is<AccessPath::FullScan>()) return "FullScan";
  if (const auto* p = path.get_if<AccessPath::PkLookup>()) {
    return "PkLookup " + shown_values(p->key_values) + (p->covers_where ? " covers" : "");
  }
  if (const auto* p = path.get_if<AccessPath::PkLookupSet>()) {
    std::string keys;
    for (const auto& k : p->keys) keys += (keys.empty() ? "" : " ") + roz::test::to_hex(k);
    return "PkSet [" + keys + "]";
  }
  if (const auto* p = path.get_if<AccessPath::PkPrefixScan>()) return "PkPrefix " + shown_values(p->prefix_values);
  if (const auto* p = path.get_if<AccessPath::PkRangeScan>()) {
    return "PkRange " + shown_bounds(p->bounds) + (p->start_key.empty() ? "" : " from " + roz::test::to_hex(p->start_key)) +
           (p->covers_where ? " covers" : "");
  }
  if (const auto* p = path.get_if<AccessPath::IndexScan>()) {
    return "Index " + p->index_name + " [prefix " + std::to_string(p->prefix_len) + "] " + shown_bounds(p->bounds) +
           (p->unique ? " unique" : "");
  }
  const auto& inv = std::get<AccessPath::InvertedScan>(path.node);
  std::string terms;
  for (const auto& t : inv.terms) {
    if (!terms.empty()) terms += ", ";
    for (std::uint8_t b : t) {
      if (b >= 0x20 && b < 0x7f) {
        terms += static_cast<char>(b);
      } else {
        terms += "\\x" + roz::test::to_hex(std::span<const std::uint8_t>(&b, 1));
      }
    }
  }
  return "Inverted [" + terms + "]" + (inv.recheck ? " recheck" : "");
}

}  // namespace roz::sql::testing
