#include "sql/types/vector_rule.h"

#include "tavex-ann/point/point_store.h"

namespace roz::sql {

std::expected<void, SqlError> check_stored_vector(std::span<const float> components) {
  if (components.empty()) return {};
  auto checked = tavex::check_finite_values(components, components.size(), "vector");
  if (!checked) return std::unexpected(SqlError::invalid_value(std::move(checked.error().message)));
  return {};
}

bool within_vector_rule(std::span<const float> components) {
  return components.empty() || tavex::check_finite_values(components, components.size(), "query").has_value();
}

}  // namespace roz::sql
