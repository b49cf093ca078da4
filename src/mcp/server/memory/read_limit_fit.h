// Atoms and edges against the request's read limits (the per-item limit
// the dispatcher sets, half the frame limit) and against the frame limit.
//
// A write refuses an atom that could be stored but never read back
// through the server, which would make every read of its region fail:
// one whose stored form a later read would be charged more than the
// per-item limit for (the cost is the engine's own, mem/stored_atom_cost.h,
// the larger of the stored row and the atom record; a schema `maxLength`
// cannot state it, since it counts characters and not stored bytes), or
// whose largest answer would pass the frame limit (answer_size.h). The
// same holds for an edge, whose evidence is stored beside it.
//
// A read that is still refused over the per-item limit (an atom or an edge
// stored by another client, which has no such limit) names the stored
// atoms and edges over it, so that they can be removed: each atom and each
// edge of the region is read once more under the same per-item limit (an
// edge's evidence, not the rows of its ends), in chunks, and the ones
// refused singly are named. The search runs only on that failure and stops
// after a few. A read whose answer would pass the frame limit names the
// atoms and edges of the answer that alone would.
//
// A read refused because the whole answer is over the request's result
// budget, or would pass the frame limit, says so, names the atom or edge
// that did not fit and the ones left out after it, and how to ask for less.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mcp/server/memory/answer_size.h"
#include "mcp/server/tool.h"
#include "mem/edge_read.h"
#include "mem/memory_error.h"
#include "mem/remember.h"

namespace roz::mcp {

inline constexpr std::size_t kOversizedAtomsNamed = 10;

// The per-item read limit in force on this thread, if any.
std::optional<std::uint64_t> per_item_read_limit();

// An `InvalidArguments` refusal when `atom` could not be read back within
// the per-item limit or the frame limit; `what` names it in the message
// ("the atom", "atoms[3]").
std::optional<McpToolError> refuse_unreadable_atom(const ToolContext& context, std::string_view kind,
                                                   std::string_view text, const JsonValue& payload, bool expires,
                                                   std::string_view what);
std::optional<McpToolError> refuse_unreadable_atom(const ToolContext& context, const mem::AtomInput& atom,
                                                   std::string_view what);
// The same for an edge carrying `evidence` ("the edge", "each derived_from
// edge").
std::optional<McpToolError> refuse_unreadable_edge(const ToolContext& context, const std::optional<JsonValue>& evidence,
                                                   std::string_view what);

// `memory_error_to_tool_error`, and for a read refused over the per-item
// limit the region's atoms and edges over it appended to the message; a
// read refused over the result budget is told as such, `ask_for_less`
// saying how ("a smaller `limit`").
McpToolError read_error_to_tool_error(const ToolContext& context, const mem::MemoryError& error,
                                      std::string_view ask_for_less = "fewer atoms at a time");

// `read_error_to_tool_error` for an answer of `edges` (in answer order)
// charged to the result budget one by one, of which the one at `refused`
// was refused: over the budget, it is named with those left out after it.
McpToolError edges_read_error_to_tool_error(const ToolContext& context, const mem::MemoryError& error,
                                            std::span<const mem::EdgeCursor> edges, std::size_t refused,
                                            std::string_view ask_for_less);

// The refusal of an answer of `bytes` bytes, over the context's frame
// limit, whose atoms and edges are `parts` in the answer's order.
McpToolError answer_over_frame(const ToolContext& context, std::span<const AnswerPart> parts, std::uint64_t bytes,
                               std::string_view ask_for_less);

}  // namespace roz::mcp
