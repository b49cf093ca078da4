#include "sql/stmt/derived_column_names.h"

#include <optional>
#include <string_view>
#include <vector>

#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

// The select list that names a body's columns, and the names its sources
// are bound under (lower-cased).
struct NamingList {
  std::span<const SelectColumn> items;
  std::vector<std::string> sources;
  bool joined = false;
};

std::string binding_of(const std::optional<std::string>& alias, std::string_view name) {
  return ascii_lower(alias ? std::string_view(*alias) : name);
}

std::optional<NamingList> naming_list(const SelectBody& body) {
  const SelectBody* leftmost = &body;
  while (const auto* compound = leftmost->get_if<CompoundSelect>()) leftmost = compound->left.get();
  if (const auto* select = leftmost->get_if<SelectStmt>()) {
    NamingList out{select->columns, {}, !select->joins.empty()};
    if (select->from_subquery) {
      out.sources.push_back(ascii_lower(select->from_subquery->alias));
    } else if (!select->from.empty()) {
      out.sources.push_back(binding_of(select->from_alias, select->from));
    }
    for (const JoinClause& join : select->joins) {
      out.sources.push_back(join.subquery ? ascii_lower(join.subquery->alias)
                                          : binding_of(join.table.alias, join.table.name));
    }
    return out;
  }
  auto returning = [](const std::string& table, const std::optional<std::vector<SelectColumn>>& list)
      -> std::optional<NamingList> {
    if (!list) return std::nullopt;
    return NamingList{*list, {ascii_lower(table)}, false};
  };
  if (const auto* insert = leftmost->get_if<InsertStmt>()) return returning(insert->table, insert->returning);
  if (const auto* update = leftmost->get_if<UpdateStmt>()) return returning(update->table, update->returning);
  const auto& del = leftmost->as<DeleteStmt>();
  return returning(del.table, del.returning);
}

// A name `*` copied, without the qualifier of the source it came from.
void strip_source(std::string& name, std::span<const std::string> sources) {
  for (const std::string& source : sources) {
    if (name.size() > source.size() + 1 && name[source.size()] == '.' &&
        equals_ignoring_ascii_case(std::string_view(name).substr(0, source.size()), source)) {
      name.erase(0, source.size() + 1);
      return;
    }
  }
}

}  // namespace

void name_derived_columns(const SelectBody& body, std::span<std::string> names, bool qualified_stars) {
  const std::optional<NamingList> list = naming_list(body);
  if (!list) return;
  std::size_t expressions = 0;
  for (const SelectColumn& item : list->items) expressions += item.is<SelectColumn::ExprItem>() ? 1 : 0;
  const std::size_t stars = list->items.size() - expressions;
  if (names.size() < expressions) return;
  const std::size_t starred = names.size() - expressions;
  if (stars == 0 ? starred != 0 : starred % stars != 0) return;
  const std::size_t per_star = stars == 0 ? 0 : starred / stars;
  const bool strip_stars = qualified_stars || list->joined;
  std::size_t at = 0;
  for (const SelectColumn& item : list->items) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      if (!e->alias) {
        if (const auto* column = e->expr.get_if<Expr::QualifiedColumn>()) names[at] = column->column;
      }
      ++at;
      continue;
    }
    for (std::size_t i = 0; i < per_star; ++i, ++at) {
      if (strip_stars) strip_source(names[at], list->sources);
    }
  }
}

}  // namespace roz::sql
