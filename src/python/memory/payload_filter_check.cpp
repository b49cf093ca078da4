#include "python/memory/payload_filter_check.h"

#include <string>

#include "mem/payload_json.h"

namespace roz::python {
namespace {

mem::Status refused_at(const std::optional<std::string>& place) {
  if (!place) return {};
  return std::unexpected(mem::MemoryError::invalid("payload_filter cannot hold U+0000: found in " + *place));
}

}  // namespace

mem::Status check_payload_filter(const std::optional<sql::json::JsonValue>& filter, bool encrypted) {
  if (!filter || encrypted) return {};
  return refused_at(mem::nul_character_place(*filter));
}

mem::Status check_payload_filter(mem::Memory& engine, std::string_view region,
                                 const std::optional<sql::json::JsonValue>& filter) {
  if (!filter) return {};
  auto place = mem::nul_character_place(*filter);
  if (!place) return {};
  auto handle = engine.attached_region(region);
  if (!handle || handle->encrypted()) return {};
  return refused_at(place);
}

}  // namespace roz::python
