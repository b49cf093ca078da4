// What atoms and edges cost the tool answers that carry them.
//
// A tool answer carries its value twice: as structured content, and printed
// as compact JSON in its text content, where the print is escaped once more
// (methods.h measures it). So an atom's text costs the answer about twice
// its bytes in plain ASCII or four-byte characters, six bytes for each `"`
// and thirteen for each U+0001; the stored cost that the read limits charge
// (read_limit_fit.h) does not see this.
//
// The largest answer around one atom or one edge is that of whichever
// reading tool builds the largest one around it alone: mem_get, mem_fetch,
// mem_recall (with its attestation and provenance) and mem_profile for an
// atom; mem_edges and mem_profile (with its two ends) for an edge. Every
// member but the atom's kind, text and payload, or the edge's evidence, is
// counted at its widest (ids of 16 digits, floats of 15 characters, times
// of 20), and the answer under the longest id the server admits, with the
// modern result metadata. What belongs to other items is counted empty:
// the source ids of a recall's provenance (they are the atom's edges'), and
// an edge's two ends in mem_profile (atoms with no kind, text or payload).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mcp/protocol/json_rpc.h"
#include "mem/edge_read.h"

namespace roz::mcp {

struct LargestAnswer {
  std::uint64_t bytes = 0;
  std::string_view tool;  // the reading tool that builds it
};

LargestAnswer largest_atom_answer(std::string_view kind, std::string_view text, const JsonValue& payload);
// `evidence` is null for an edge without evidence.
LargestAnswer largest_edge_answer(const JsonValue* evidence);

// One atom or edge of an answer: its part of the value (an atom object, a
// mem_get entry, an edge object), and its id or key.
struct AnswerPart {
  const JsonValue* value = nullptr;
  std::optional<std::int64_t> atom;  // an answer links every atom it holds
  std::optional<mem::EdgeCursor> edge;
  // Of bytes(), what the request added and may leave out (the sources of
  // a recall's provenance).
  std::uint64_t optional_bytes = 0;

  // What it adds to an answer: both copies, the commas beside them and,
  // for an atom, its resource link.
  std::uint64_t bytes() const;
};

// The atom objects of an array (`entry_key` names the member holding each
// entry's atom, as mem_get's results do; an entry without one is skipped).
std::vector<AnswerPart> atom_parts(const JsonValue* list, std::string_view entry_key = "");
// Recall hits, their provenance's sources counted as optional.
std::vector<AnswerPart> recall_hit_parts(const JsonValue* list);
std::vector<AnswerPart> edge_parts(const JsonValue* list);

}  // namespace roz::mcp
