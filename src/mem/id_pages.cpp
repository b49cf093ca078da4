#include "mem/id_pages.h"

#include "mem/text_format.h"

namespace roz::mem {

std::size_t id_page_size(std::size_t n) {
  std::size_t size = 1;
  while (size < n && size < kIdPage) size *= 2;
  return size;
}

std::vector<sql::Value> id_page_parameters(std::span<const std::int64_t> ids, std::size_t size) {
  std::vector<sql::Value> out;
  out.reserve(size);
  for (const std::int64_t id : ids) out.push_back(sql::Value::integer(id));
  while (out.size() < size) out.push_back(sql::Value::integer(ids.back()));
  return out;
}

std::string id_placeholders(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += format_text("${}", first + i);
  }
  return out;
}

}  // namespace roz::mem
