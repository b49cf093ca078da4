// The refusal of a read over the request's work budget (the dispatcher's
// work scope and SQL read budget, 16 frames), told as such.
//
// The memory engine charges to the work budget what a request holds while
// it computes an answer (a recall's candidate pool, the ranking of a region
// without its index, graph neighbours, the content of the hits), not the
// bytes its reads pass over. A refusal over it names the budget, what held
// it and how to ask for less.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mem/memory_error.h"

namespace roz::mcp {

// The words of a refusal over the request's work budget, or none when the
// refusal is of another limit; `ask_for_less` is the caller's way to ask
// for less ("a smaller `limit`").
std::optional<std::string> work_budget_words(const mem::MemoryError::ReadLimitExceeded& limit,
                                             std::string_view ask_for_less);

}  // namespace roz::mcp
