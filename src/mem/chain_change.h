// Chain changes: the database's marks, per region, of the last memory
// writes that can change how a chain of the region's atoms is judged: a
// `supersedes` edge written or removed, and atoms deleted (which takes
// every edge at either end with them). Readers that keep such a judgement (the agent's self-model head,
// the audit chain it last verified) note the commit generation before the
// reads the judgement rests on, and keep it only while no change of the
// kinds it depends on has been marked since; so a handle of this process
// judges a chain as a process that has just opened the file does, whoever
// changed it.
//
// A mark is set by the writing transaction while its thread holds the
// database's single writer, and names the generation that transaction's
// commit produces: a judgement whose reads began at that generation or
// later saw the write's outcome, one begun earlier is dropped. A write that
// rolls back leaves its mark, which costs the readers one fresh judgement.
// Atoms written without such edges are not marked: a reader finds a new
// atom of the kind it judges by itself. Writes that bypass the memory
// engine (plain SQL on its tables) are not marked.
#pragma once

#include <cstdint>

#include "core/database.h"

namespace roz::mem {

enum class ChainChange : std::uint8_t { Supersession, Deletion };

// From the open write transaction of this thread (or just before the one
// it commits next on its writer turn), for the region of that id.
void mark_chain_change(core::Database& database, std::int64_t region_id, ChainChange change);

// What a reader notes before the reads of a judgement it keeps.
std::uint64_t chain_read_generation(core::Database& database);
// Whether a change of that kind was marked in the region that reads begun
// at `generation` may not have seen.
bool chain_changed_since(core::Database& database, std::int64_t region_id, ChainChange change,
                         std::uint64_t generation);

}  // namespace roz::mem
