#include "sql/convert/object_name.h"

#include "sql/types/ascii_text.h"

namespace roz::sql {

std::string join_object_name(const parser::ObjectName& name) {
  std::string out;
  for (std::size_t i = 0; i < name.parts.size(); ++i) {
    if (i > 0) out += '.';
    out += name.parts[i].value;
  }
  return out;
}

std::vector<std::string> lowercase_ident_list(const std::vector<parser::Ident>& idents) {
  std::vector<std::string> out;
  out.reserve(idents.size());
  for (const parser::Ident& ident : idents) out.push_back(ascii_lower(ident.value));
  return out;
}

}  // namespace roz::sql
