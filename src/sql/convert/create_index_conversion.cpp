#include "sql/convert/create_index_conversion.h"

#include <optional>
#include <string_view>

#include "sql/convert/expr_conversion.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/convert/object_name.h"
#include "sql/convert/operators_and_types.h"
#include "sql/fts/text_search_config.h"
#include "sql/parser/printer.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {
namespace {

namespace p = parser;

const p::Expr& without_parentheses(const p::Expr& e) {
  const p::Expr* cur = &e;
  while (const auto* nested = cur->get_if<p::Nested>()) cur = nested->expr.get();
  return *cur;
}

struct WithOption {
  std::string key;  // lower-cased
  std::string value;
};

// The WITH grammar every method shares: key = value, the key an identifier,
// the value an identifier or a quoted string. GIN and FTS test the key's
// name before the value, ANN the value first.
struct WithGrammar {
  std::string_view method;          // "GIN", "FTS", "ANN"
  std::vector<std::string_view> keys;
  std::string_view known_keys;      // the text after "unknown key '{}' "
  bool value_first = false;
};

std::optional<std::string> option_value(const p::Expr& value) {
  if (const auto* id = value.get_if<p::Identifier>()) return id->ident.value;
  const auto* literal = value.get_if<p::Literal>();
  if (literal && literal->value.kind == p::Value::Kind::String &&
      (literal->value.string_kind == p::StringKind::Single || literal->value.string_kind == p::StringKind::Dollar)) {
    return literal->value.text;
  }
  return std::nullopt;
}

Converted<std::vector<WithOption>> read_with_options(const std::vector<p::Expr>& with, const WithGrammar& grammar) {
  const std::string method(grammar.method);
  std::vector<WithOption> out;
  for (const p::Expr& element : with) {
    const auto* pair = element.get_if<p::BinaryOp>();
    if (!pair || pair->op != p::BinaryOperator::Eq) {
      return refuse_unsupported(method + " WITH option must be `key = value`, got: " + p::to_sql(element));
    }
    const auto* key = pair->left->get_if<p::Identifier>();
    if (!key) return refuse_unsupported(method + " WITH option key: " + p::to_sql(*pair->left));
    WithOption option{ascii_lower(key->ident.value), {}};
    auto unknown = [&]() -> Converted<void> {
      for (std::string_view k : grammar.keys) {
        if (option.key == k) return {};
      }
      return refuse_unsupported(method + " WITH option: unknown key '" + option.key + "' " +
                                std::string(grammar.known_keys));
    };
    auto value = [&]() -> Converted<void> {
      std::optional<std::string> text = option_value(*pair->right);
      if (!text) {
        std::string what = grammar.value_first ? "'" + p::to_sql(*pair->left) + "'" : option.key;
        return refuse_parse(method + " " + what + " value must be a string literal, got: " + p::to_sql(*pair->right));
      }
      option.value = std::move(*text);
      return {};
    };
    if (grammar.value_first) {
      ROZ_CV_CHECK(value());
      ROZ_CV_CHECK(unknown());
    } else {
      ROZ_CV_CHECK(unknown());
      ROZ_CV_CHECK(value());
    }
    out.push_back(std::move(option));
  }
  return out;
}

// The last value given for `key`.
std::optional<std::string> last_value(const std::vector<WithOption>& options, std::string_view key) {
  std::optional<std::string> out;
  for (const WithOption& o : options) {
    if (o.key == key) out = o.value;
  }
  return out;
}

Converted<void> convert_key(const p::IndexColumn& key, CreateIndexStmt& out) {
  const p::Expr& e = without_parentheses(*key.column.expr);
  if (const auto* id = e.get_if<p::Identifier>()) {
    out.columns.push_back(id->ident.value);
    out.key_exprs.emplace_back();
    out.collations.emplace_back();
    return {};
  }
  const p::Expr* expr = &e;
  std::optional<Collation> collation;
  if (const auto* collate = e.get_if<p::Collate>()) {
    ROZ_CV_TRY(c, lookup_collation(collate->collation));
    const p::Expr& inner = without_parentheses(*collate->expr);
    if (const auto* id = inner.get_if<p::Identifier>()) {
      out.columns.push_back(id->ident.value);
      out.key_exprs.emplace_back();
      out.collations.push_back(c);
      return {};
    }
    if (c != Collation::Binary) return refuse_unsupported("expression index keys require BINARY collation");
    expr = &inner;
    collation = Collation::Binary;
  }
  std::string sql = p::to_sql(*expr);
  ROZ_CV_CHECK(reject_window_and_aggregate(*expr, "index expressions"));
  ROZ_CV_TRY(converted, convert_expr(*expr));
  // A stored key has no statement to take a parameter from.
  ROZ_CV_CHECK(reject_outside_one_row(converted, "index expressions", true));
  ROZ_CV_CHECK(reject_volatile(converted, "index expression"));
  if (contains_subquery(converted)) return refuse_unsupported("subquery in index expression");
  out.columns.push_back(sql);
  out.key_exprs.push_back(IndexKeyExpr{std::move(converted), std::move(sql)});
  out.collations.push_back(collation);
  return {};
}

Converted<void> convert_predicate(const p::Expr& predicate, CreateIndexStmt& out) {
  std::string sql = p::to_sql(predicate);
  ROZ_CV_TRY(expr, convert_expr(predicate));
  std::optional<std::string_view> violation = find_static_violation(expr);
  if (!violation) {
    if (std::optional<VolatilityFinding> v = find_volatility(expr)) {
      violation = v->kind == VolatilityFinding::Kind::VolatileCall ? "non-deterministic functions"
                                                                   : "session-time-zone-dependent JSON path evaluation";
    }
  }
  if (violation) return refuse_unsupported("partial index predicate cannot contain " + std::string(*violation));
  out.predicate_sql = std::move(sql);
  out.predicate_expr = std::move(expr);
  return {};
}

Converted<void> convert_method(const p::CreateIndex& create, CreateIndexStmt& out) {
  if (!create.using_method || equals_ignoring_ascii_case(create.using_method->value, "btree")) {
    out.kind = IndexKind::btree();
    return {};
  }
  const std::string& method = create.using_method->value;
  if (equals_ignoring_ascii_case(method, "gin")) {
    ROZ_CV_TRY(ops, parse_gin_options(create.with));
    out.kind = IndexKind::gin(ops);
    return {};
  }
  if (equals_ignoring_ascii_case(method, "fts")) {
    ROZ_CV_TRY(config, parse_fts_options(create.with));
    out.kind = IndexKind::fts(config);
    return {};
  }
  if (equals_ignoring_ascii_case(method, "ann")) {
    ROZ_CV_TRY(options, parse_ann_options(create.with));
    out.kind = IndexKind::ann(options.metric);
    out.ann_filter_cols = std::move(options.filter_columns);
    return {};
  }
  return refuse_unsupported("index method " + p::index_method_text(*create.using_method) +
                            "; supported: BTREE, GIN, FTS, ANN");
}

}  // namespace

Converted<CreateIndexStmt> convert_create_index(const parser::CreateIndex& create) {
  if (create.nulls_distinct == false) return refuse_unsupported("UNIQUE NULLS NOT DISTINCT");
  if (!create.name) return refuse_parse("index name required");
  CreateIndexStmt out;
  out.index_name = join_object_name(*create.name);
  out.table_name = join_object_name(create.table);
  for (const p::IndexColumn& key : create.columns) ROZ_CV_CHECK(convert_key(key, out));
  if (out.columns.empty()) return refuse_parse("index must have at least one column");
  if (create.predicate) ROZ_CV_CHECK(convert_predicate(*create.predicate, out));
  ROZ_CV_CHECK(convert_method(create, out));
  out.unique = create.unique;
  out.if_not_exists = create.if_not_exists;
  out.concurrently = create.concurrently;
  return out;
}

Converted<GinOpClass> parse_gin_options(const std::vector<parser::Expr>& with) {
  ROZ_CV_TRY(options, read_with_options(with, {"GIN", {"ops"}, "(only 'ops' supported)", false}));
  std::string ops = ascii_lower(last_value(options, "ops").value_or("jsonb_ops"));
  if (ops == "jsonb_ops") return GinOpClass::JsonbOps;
  if (ops == "jsonb_path_ops") return GinOpClass::JsonbPathOps;
  return refuse_unsupported("GIN opclass '" + ops + "'; supported: jsonb_ops, jsonb_path_ops");
}

Converted<std::uint8_t> parse_fts_options(const std::vector<parser::Expr>& with) {
  ROZ_CV_TRY(options, read_with_options(with, {"FTS", {"config"}, "(only 'config' supported)", false}));
  return resolve_ts_config(last_value(options, "config").value_or("english"));
}

Converted<AnnOptions> parse_ann_options(const std::vector<parser::Expr>& with) {
  ROZ_CV_TRY(options, read_with_options(with, {"ANN", {"metric", "filters"}, "(supported: metric, filters)", true}));
  AnnOptions out;
  for (const WithOption& option : options) {
    if (option.key != "filters") continue;
    out.filter_columns.clear();
    std::string_view rest = option.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
      if (!piece.empty()) out.filter_columns.push_back(ascii_lower(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string metric = ascii_lower(last_value(options, "metric").value_or("l2"));
  if (metric == "l2") {
    out.metric = AnnMetric::L2;
  } else if (metric == "ip" || metric == "inner" || metric == "inner_product") {
    out.metric = AnnMetric::Inner;
  } else if (metric == "cosine") {
    out.metric = AnnMetric::Cosine;
  } else {
    return refuse_unsupported("ANN metric '" + metric + "'; supported: l2, inner, cosine");
  }
  return out;
}

}  // namespace roz::sql
