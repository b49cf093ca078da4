// The payload filter of a plaintext region checked before it is used.
//
// A plaintext region keeps its payloads as SQL JSONB, which cannot hold
// U+0000; its filter is matched by the SQL engine, which would refuse such a
// character only once a row is compared, naming neither the filter nor the
// place. So a filter holding it is refused up front, by where it is, as
// `remember` refuses such a payload. An encrypted region's payloads may hold
// the character and its filters are matched in memory: nothing is refused
// there. Filters without the character cost one walk of the filter.
#pragma once

#include <optional>
#include <string_view>

#include "mem/engine.h"
#include "mem/memory_error.h"
#include "mem/sql_session.h"
#include "sql/json/json_value.h"

namespace roz::python {

// Invalid "payload_filter cannot hold U+0000: found in $.a" when `filter`
// holds the character and `encrypted` says the region is not.
mem::Status check_payload_filter(const std::optional<sql::json::JsonValue>& filter, bool encrypted);

// The same for a region of `engine` by name; a region that is not attached
// is left to the call that follows, which reports it.
mem::Status check_payload_filter(mem::Memory& engine, std::string_view region,
                                 const std::optional<sql::json::JsonValue>& filter);

// `run()` (an engine call returning a mem::Result) once the check passed.
template <class Run>
auto after_payload_filter_check(mem::Memory& engine, std::string_view region,
                                const std::optional<sql::json::JsonValue>& filter, Run&& run) -> decltype(run()) {
  if (auto checked = check_payload_filter(engine, region, filter); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return run();
}

}  // namespace roz::python
