// The atom columns every recall read decodes the same way (kind, score,
// confidence, timestamps, the immutable flag), at the positions of its own
// statement, into a hit or a candidate.
#pragma once

#include <cstddef>
#include <string>

#include "mem/sql_session.h"
#include "mem/stored_value.h"

namespace roz::mem {

struct AtomRowColumns {
  std::size_t kind, immutable, created_at, score, confidence, expires_at;
};

// `Record` has the fields kind, importance, confidence, created_at,
// expires_at and immutable; the first failing column ends the decoding.
template <typename Record>
Status decode_atom_row_fields(const sql::Row& row, const AtomRowColumns& c, Record& out) {
  auto score = decode_stored_f32(row.at(c.score));
  if (!score) return std::unexpected(std::move(score.error()));
  auto confidence = decode_stored_f32(row.at(c.confidence));
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  auto created = decode_stored_timestamp(row.at(c.created_at));
  if (!created) return std::unexpected(std::move(created.error()));
  auto expires = decode_nullable_timestamp(row.at(c.expires_at));
  if (!expires) return std::unexpected(std::move(expires.error()));
  auto immutable = decode_stored_bool(row.at(c.immutable));
  if (!immutable) return std::unexpected(std::move(immutable.error()));
  auto kind = decode_stored_text_ref(row.at(c.kind));
  if (!kind) return std::unexpected(std::move(kind.error()));
  out.importance = *score;
  out.confidence = *confidence;
  out.created_at = *created;
  out.expires_at = *expires;
  out.immutable = *immutable;
  out.kind = std::string(*kind);
  return {};
}

}  // namespace roz::mem
