#include "sql/executor/from/json_table.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_render.h"
#include "sql/json/path_step.h"
#include "sql/types/cast.h"
#include "sql/types/coerce.h"

namespace roz::sql {

namespace {

using json::JsonValue;

std::expected<void, SqlError> tick(json::CancelPoll& poll) { return json::lift(poll.tick()); }

std::expected<std::vector<const JsonValue*>, SqlError> eval_json_path_steps(const JsonValue& root,
                                                                            const json::JsonPath& steps,
                                                                            json::CancelPoll& poll) {
  std::vector<const JsonValue*> current{&root};
  for (const json::PathStep& step : steps) {
    std::vector<const JsonValue*> next;
    for (const JsonValue* v : current) {
      ROZ_EX_CHECK(tick(poll));
      switch (step.kind) {
        case json::PathStep::Kind::Key:
          if (v->is_object()) {
            if (const JsonValue* member = v->as_object().find(step.key_text)) next.push_back(member);
          }
          break;
        case json::PathStep::Kind::Index: {
          if (!v->is_array()) break;
          const auto n = static_cast<std::int64_t>(v->as_array().size());
          const std::int64_t position = step.index_value >= 0 ? step.index_value : n + step.index_value;
          if (position >= 0 && position < n) next.push_back(&v->as_array()[static_cast<std::size_t>(position)]);
          break;
        }
        case json::PathStep::Kind::Wildcard:
          if (v->is_array()) {
            for (const JsonValue& e : v->as_array()) next.push_back(&e);
          }
          break;
        case json::PathStep::Kind::Null: break;  // the `$` notation makes none
      }
    }
    current = std::move(next);
  }
  if (!steps.empty() && steps.back().kind == json::PathStep::Kind::Wildcard) {
    std::vector<const JsonValue*> unwrapped;
    for (const JsonValue* v : current) {
      if (!v->is_array()) {
        unwrapped.push_back(v);
        continue;
      }
      for (const JsonValue& e : v->as_array()) unwrapped.push_back(&e);
    }
    current = std::move(unwrapped);
  }
  return current;
}

std::expected<std::vector<const JsonValue*>, SqlError> matches(const JsonValue& item, const std::string& path,
                                                               json::CancelPoll& poll) {
  ROZ_EX_TRY(steps, json::lift(json::parse_simple_path(path, poll)));
  return eval_json_path_steps(item, steps, poll);
}

std::expected<Value, SqlError> column_value(const JsonTableColumn::Named& column, const JsonValue& item,
                                            json::CancelPoll& poll) {
  ROZ_EX_TRY(found, matches(item, column.path, poll));
  if (column.exists) return Value::boolean(!found.empty());
  if (found.empty() || found[0]->is_null()) return Value::null();
  const JsonValue& v = *found[0];
  const ValueKind kind = column.ty.kind;
  if (kind == ValueKind::Integer && v.is_number()) {
    const std::string& text = v.number_text();
    std::int64_t i = 0;
    const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(begin, text.data() + text.size(), i);
    if (ec != std::errc() || p != text.data() + text.size()) {
      return std::unexpected(SqlError::invalid_value("JSON_TABLE: number not i64"));
    }
    return Value::integer(i);
  }
  if (kind == ValueKind::Real && v.is_number()) {
    const std::string& text = v.number_text();
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(d)) {
      return std::unexpected(SqlError::invalid_value("JSON_TABLE: number not f64"));
    }
    return Value::real(d);
  }
  if (kind == ValueKind::Text && v.is_string()) {
    ROZ_EX_TRY(text, json::lift(json::json_string_from_bytes(v.as_string(), poll)));
    return Value::text(text);
  }
  if (kind == ValueKind::Boolean && v.is_bool()) return Value::boolean(v.as_bool());
  if (kind == ValueKind::Json || kind == ValueKind::Jsonb) return json::json_to_sql_value_cancellable(v, column.ty, poll);
  std::string text;
  if (v.is_string()) {
    text = v.as_string();
  } else {
    ROZ_EX_TRY(rendered, json::lift(json::render_json(v, false, poll)));
    text = std::move(rendered);
  }
  // The text conversion of typed places first, then the general cast for
  // the types it leaves out (numbers among them).
  if (std::optional<Value> converted = cast_from_text(Value::text(text), column.ty)) return std::move(*converted);
  auto cast = cast_value(Value::text(text), column.ty);
  if (!cast) return std::unexpected(SqlError::invalid_value("JSON_TABLE: cannot coerce value to " + column.ty.to_string()));
  return std::move(*cast);
}

std::size_t width_of(const JsonTableColumn& column) {
  if (const auto* nested = column.get_if<JsonTableColumn::Nested>()) return json_table_column_names(nested->columns).size();
  return 1;
}

std::expected<void, SqlError> json_table_rows_for_item(const JsonValue& item,
                                                       const std::vector<JsonTableColumn>& columns,
                                                       std::int64_t ordinal, std::vector<Row>& rows,
                                                       json::CancelPoll& poll) {
  struct Group {
    std::size_t offset;
    std::vector<Row> rows;
  };
  std::size_t width = 0;
  Row scalars;
  std::vector<Group> groups;
  for (const JsonTableColumn& column : columns) {
    ROZ_EX_CHECK(tick(poll));
    const std::size_t offset = width;
    width += width_of(column);
    scalars.resize(width);
    if (column.is<JsonTableColumn::Ordinality>()) {
      scalars[offset] = Value::integer(ordinal);
    } else if (const auto* named = column.get_if<JsonTableColumn::Named>()) {
      ROZ_EX_TRY(v, column_value(*named, item, poll));
      scalars[offset] = std::move(v);
    } else {
      const auto& nested = column.as<JsonTableColumn::Nested>();
      Group group{offset, {}};
      ROZ_EX_TRY(found, matches(item, nested.path, poll));
      for (std::size_t m = 0; m < found.size(); ++m) {
        ROZ_EX_CHECK(json_table_rows_for_item(*found[m], nested.columns, static_cast<std::int64_t>(m + 1), group.rows,
                                              poll));
      }
      if (group.rows.empty()) group.rows.emplace_back(width - offset);
      groups.push_back(std::move(group));
    }
  }
  if (groups.empty()) {
    rows.push_back(std::move(scalars));
    return {};
  }
  // The last group turns fastest, like an odometer.
  std::vector<std::size_t> at(groups.size(), 0);
  while (true) {
    ROZ_EX_CHECK(tick(poll));
    Row row = scalars;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const Row& part = groups[g].rows[at[g]];
      for (std::size_t i = 0; i < part.size(); ++i) row[groups[g].offset + i] = part[i];
    }
    rows.push_back(std::move(row));
    std::size_t g = groups.size();
    while (g > 0) {
      --g;
      if (++at[g] < groups[g].rows.size()) break;
      at[g] = 0;
      if (g == 0) return {};
    }
  }
}

}  // namespace

std::vector<std::string> json_table_column_names(const std::vector<JsonTableColumn>& columns) {
  std::vector<std::string> out;
  for (const JsonTableColumn& c : columns) {
    if (const auto* named = c.get_if<JsonTableColumn::Named>()) {
      out.push_back(named->name);
    } else if (const auto* ordinal = c.get_if<JsonTableColumn::Ordinality>()) {
      out.push_back(ordinal->name);
    } else {
      auto inner = json_table_column_names(c.as<JsonTableColumn::Nested>().columns);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

std::expected<QueryResult, SqlError> execute_json_table(const JsonTableSpec& spec, const json::CancelFlag* cancel) {
  EvalContext context;
  context.cancel = cancel;
  ROZ_EX_TRY(source, evaluate(spec.source, context));
  ROZ_EX_CHECK(check_cancel(cancel));
  QueryResult out;
  if (source.is_null()) {
    out.columns = json_table_column_names(spec.columns);
    ROZ_EX_CHECK(check_cancel(cancel));
    return out;
  }
  json::CancelPoll poll(cancel);
  ROZ_EX_TRY(document, json::value_to_json(source, poll));
  ROZ_EX_TRY(items, matches(document, spec.root_path, poll));
  for (std::size_t i = 0; i < items.size(); ++i) {
    ROZ_EX_CHECK(tick(poll));
    ROZ_EX_CHECK(json_table_rows_for_item(*items[i], spec.columns, static_cast<std::int64_t>(i + 1), out.rows, poll));
  }
  out.columns = json_table_column_names(spec.columns);
  ROZ_EX_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace roz::sql
