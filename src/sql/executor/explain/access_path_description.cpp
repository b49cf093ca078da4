#include "sql/executor/explain/access_path_description.h"

#include <charconv>
#include <cmath>

#include "sql/types/ascii_text.h"
#include "sql/types/display.h"

namespace roz::sql {
namespace {

std::string_view operator_text(BinOp op) {
  switch (op) {
    case BinOp::Eq: return "=";
    case BinOp::NotEq: return "!=";
    case BinOp::Lt: return "<";
    case BinOp::Gt: return ">";
    case BinOp::LtEq: return "<=";
    case BinOp::GtEq: return ">=";
    default: return "?";
  }
}

std::string real_literal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];
  const auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, written.ptr);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

std::string key_parts(const TableSchema& table, std::span<const Value> values) {
  std::vector<std::string> parts;
  const auto& key = table.primary_key();
  for (std::size_t i = 0; i < values.size() && i < key.size(); ++i) {
    parts.push_back(table.columns()[key[i]].name + " = " + sql_literal(values[i]));
  }
  return join(parts);
}

std::optional<std::string> condition_text(const AccessPath& path, const TableSchema& table) {
  if (const auto* lookup = path.get_if<AccessPath::PkLookup>()) {
    return "USING PRIMARY KEY (" + key_parts(table, lookup->key_values) + ")";
  }
  if (const auto* set = path.get_if<AccessPath::PkLookupSet>()) {
    const std::string& name = table.columns()[table.primary_key().front()].name;
    return std::string(set->prefixes ? "USING PRIMARY KEY PREFIX (" : "USING PRIMARY KEY (") + name + " IN (" +
           std::to_string(set->keys.size()) + " keys))";
  }
  if (const auto* prefix = path.get_if<AccessPath::PkPrefixScan>()) {
    return "USING PRIMARY KEY PREFIX (" + key_parts(table, prefix->prefix_values) + ")";
  }
  if (const auto* range = path.get_if<AccessPath::PkRangeScan>()) {
    std::vector<std::string> parts;
    const std::string& name = table.columns()[table.primary_key().front()].name;
    for (const RangeBound& b : range->bounds) {
      parts.push_back(name + " " + std::string(operator_text(b.op)) + " " + sql_literal(b.value));
    }
    return "USING PRIMARY KEY RANGE (" + join(parts) + ")";
  }
  if (const auto* scan = path.get_if<AccessPath::IndexScan>()) {
    std::vector<std::string> parts;
    const auto& keys = scan->key_columns;
    for (std::size_t i = 0; i < scan->prefix_len && i < keys.size(); ++i) {
      parts.push_back(table.columns()[keys[i]].name + " = ?");
    }
    if (!scan->bounds.empty() && scan->prefix_len < keys.size()) {
      const std::string& name = table.columns()[keys[scan->prefix_len]].name;
      for (const RangeBound& b : scan->bounds) parts.push_back(name + " " + std::string(operator_text(b.op)) + " ?");
    }
    if (parts.empty()) return "USING INDEX " + scan->index_name;
    return "USING INDEX " + scan->index_name + " (" + join(parts) + ")";
  }
  if (path.is<AccessPath::InvertedScan>()) return "USING INVERTED INDEX";
  return std::nullopt;
}

std::size_t subqueries_in(const Expr& root) {
  std::size_t count = 0;
  std::vector<const Expr*> stack{&root};
  auto push = [&](const Expr& e) { stack.push_back(&e); };
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case ExprKind::Exists:
      case ExprKind::ScalarSubquery: ++count; break;
      case ExprKind::InSubquery:
        ++count;
        push(*e.as<Expr::InSubquery>().expr);
        break;
      case ExprKind::BinaryOp:
        push(*e.as<Expr::BinaryOp>().left);
        push(*e.as<Expr::BinaryOp>().right);
        break;
      case ExprKind::IsDistinctFrom:
        push(*e.as<Expr::IsDistinctFrom>().left);
        push(*e.as<Expr::IsDistinctFrom>().right);
        break;
      case ExprKind::Like:
        push(*e.as<Expr::Like>().expr);
        push(*e.as<Expr::Like>().pattern);
        break;
      case ExprKind::UnaryOp: push(*e.as<Expr::UnaryOp>().expr); break;
      case ExprKind::IsNull: push(*e.as<Expr::IsNull>().expr); break;
      case ExprKind::IsNotNull: push(*e.as<Expr::IsNotNull>().expr); break;
      case ExprKind::Cast: push(*e.as<Expr::Cast>().expr); break;
      case ExprKind::Function: {
        const auto& call = e.as<Expr::Function>();
        for (const Expr& arg : call.args) push(arg);
        if (call.filter) push(*call.filter);
        break;
      }
      case ExprKind::InList:
        push(*e.as<Expr::InList>().expr);
        for (const Expr& item : e.as<Expr::InList>().list) push(item);
        break;
      case ExprKind::Between:
        push(*e.as<Expr::Between>().expr);
        push(*e.as<Expr::Between>().low);
        push(*e.as<Expr::Between>().high);
        break;
      case ExprKind::Case: {
        const auto& c = e.as<Expr::Case>();
        if (c.operand) push(*c.operand);
        for (const auto& branch : c.conditions) {
          push(branch.when);
          push(branch.then);
        }
        if (c.else_result) push(*c.else_result);
        break;
      }
      case ExprKind::Coalesce:
        for (const Expr& item : e.as<Expr::Coalesce>().items) push(item);
        break;
      default: break;
    }
  }
  return count;
}

}  // namespace

std::string sql_literal(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return format_integer(value.as_integer());
    case ValueKind::Real: return real_literal(value.as_real());
    case ValueKind::Text: return "'" + std::string(value.as_text()) + "'";
    case ValueKind::Blob: return "BLOB";
    case ValueKind::Boolean: return value.as_boolean() ? "true" : "false";
    case ValueKind::Time: return "TIME '" + format_time(value.as_time()) + "'";
    case ValueKind::Date: return "DATE '" + format_date(value.as_date()) + "'";
    case ValueKind::Timestamp: return "TIMESTAMP '" + format_timestamp(value.as_timestamp()) + "'";
    case ValueKind::Interval: {
      const Interval iv = value.as_interval();
      return "INTERVAL '" + format_interval(iv.months, iv.days, iv.micros) + "'";
    }
    case ValueKind::Json: return "JSON '" + std::string(value.as_text()) + "'";
    case ValueKind::Jsonb: return "JSONB '<binary>'";
    case ValueKind::TsVector: return "TSVECTOR '<binary>'";
    case ValueKind::TsQuery: return "TSQUERY '<binary>'";
    case ValueKind::Array: return format_value(value);
    case ValueKind::Vector: return "VECTOR(" + std::to_string(value.as_vector().size()) + ")";
  }
  return "NULL";
}

std::string describe_access_path(std::string_view table_name, const std::optional<std::string>& alias,
                                 const AccessPath& path, const TableSchema& table,
                                 std::optional<std::uint64_t> row_count) {
  std::string line;
  const std::string suffix =
      alias && !equals_ignoring_ascii_case(*alias, table_name) ? " AS " + ascii_lower(*alias) : std::string();
  if (auto condition = condition_text(path, table)) {
    line = "SEARCH TABLE " + std::string(table_name) + suffix + " " + *condition;
    if (row_count) line += " of " + std::to_string(*row_count) + " rows";
  } else {
    line = "SCAN TABLE " + std::string(table_name) + suffix;
    if (row_count) line += " rows=" + std::to_string(*row_count);
  }
  return line;
}

std::string display_table_name(const SchemaCache& schema, std::string_view name) {
  if (const TableSchema* table = schema.get_table(name)) return table->name;
  return std::string(name);
}

void explain_subquery_lines(const SelectStmt& select, std::vector<std::string>& lines) {
  std::size_t count = 0;
  if (select.where_clause) count += subqueries_in(*select.where_clause);
  if (select.having) count += subqueries_in(*select.having);
  for (const SelectColumn& item : select.columns) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) count += subqueries_in(e->expr);
  }
  lines.insert(lines.end(), count, "SUBQUERY");
}

}  // namespace roz::sql
