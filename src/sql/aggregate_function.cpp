#include "sql/aggregate_function.h"

#include <string>

namespace roz::sql {

bool is_aggregate_function(std::string_view name, std::size_t argument_count) {
  if (name.size() > 16) return false;  // longer than every aggregate name
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "COUNT" || upper == "SUM" || upper == "AVG" || upper == "JSON_AGG" || upper == "JSONB_AGG") return true;
  if (upper == "MIN" || upper == "MAX") return argument_count == 1;
  if (upper == "JSON_OBJECT_AGG" || upper == "JSONB_OBJECT_AGG") return argument_count == 2;
  return false;
}

}  // namespace roz::sql
