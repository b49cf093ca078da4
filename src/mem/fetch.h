// Fetch: the deterministic, non-semantic listing of a region's live atoms
// in id order, narrowed by kind, payload containment, a creation-time
// window and an id cursor, at most `limit` of them, always ascending by id
// (`newest` takes the last `limit` matches).
//
// A plaintext region is read in one snapshot with two statements: one that
// does all filtering and returns the page's ids, whose reads of the rows
// it passes over are streamed (streamed_read.h), then one that reads the
// page's atoms by id. An encrypted region is read in pages of at most
// 4096 rows under the operation span, all in one snapshot (the caller's
// transaction when one is open): the key records of a page are read in one batch, the
// sealed blob of every row opened, and the payload filter judged in
// memory. A row whose key was erased (a forgotten atom) is skipped and
// does not count toward the limit. Every atom built is charged to the
// `materialization` read limit, every atom returned by `Memory::fetch` to
// the `result` limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mem/atom_hit.h"
#include "mem/engine.h"
#include "mem/sealed_atom.h"

namespace roz::mem {

inline constexpr std::size_t kSealedPageRows = 4096;

// The nine plaintext fetch columns: id, kind, payload text, text_content,
// score, confidence, immutable, created_at, expires_at.
inline constexpr std::string_view kFetchColumns =
    "id, kind, CAST(payload AS TEXT), text_content, score, confidence, immutable, created_at, expires_at";
// The ten sealed fetch columns.
inline constexpr std::string_view kSealedFetchColumns =
    "id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen";

Result<AtomHit> decode_fetch_row(std::span<const sql::Value> row);
// The `sealed` column of a row (which must be a BLOB) opened under the
// atom's key.
Result<OpenedAtom> open_sealed_column(const platform::SecretKey& region_key, const sql::Value& sealed,
                                      const crypto::WrappedKey& wrapped_key, std::int64_t atom_id);
// The same for entry `entry` of a page whose keys were unwrapped together.
Result<OpenedAtom> open_sealed_column(AtomCiphers& ciphers, const UnwrappedAtomKeys& keys, std::size_t entry,
                                      const sql::Value& sealed, std::int64_t atom_id);
// The rest of a sealed row around its opened content: the kind checked,
// the atom charged to the materialization limit (wiped on a refusal), the
// clear columns decoded.
Result<AtomHit> finish_sealed_hit(std::span<const sql::Value> row, std::int64_t atom_id, OpenedAtom opened);

Result<std::vector<AtomHit>> list_plaintext_atoms(sql::Connection& connection, std::int64_t region_id,
                                                  std::string_view atom_table, const FetchRequest& request,
                                                  const buffer::SharedCancelToken& token);

// The sealed listing of an encrypted region, run under the span; the
// handle needs only its atom table, region id and region key.
Result<std::vector<AtomHit>> list_sealed_atoms(core::Database& database, sql::Connection& connection,
                                               const RegionHandle& handle, const FetchRequest& request,
                                               const buffer::SharedCancelToken& token);

// Every present hit against the `result` limit; on a refusal all of them
// are wiped.
Status charge_result_hits(std::span<AtomHit> hits);

}  // namespace roz::mem
