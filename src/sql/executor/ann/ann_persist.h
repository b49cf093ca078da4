// ANN index persistence: freezing the ANN index of one VECTOR column into
// the table's hidden segment table, so that a later process loads it
// instead of rebuilding it.
//
// The index comes from a read snapshot of its own, without the writer slot:
// the ANN cache's entry when it is usable for that snapshot and was built
// or loaded at its very generation (so it holds exactly the snapshot's
// rows), else a build from the rows after the snapshot ended. The segment
// (header and body chunks) is then written in one write transaction that
// first checks that neither the table's definition nor its rows changed
// meanwhile (its encoded definition and its root stamp), replaces the old
// hidden table whole, and commits. Any failure before the commit writes
// nothing and leaves the schema cache as it was. The index is also
// published in the ANN cache at the commit's generation. The encoded body
// is zeroed before it is released. The caller refuses the call inside an
// explicit transaction.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/database.h"
#include "sql/schema/schema_cache.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

struct AnnPersistReport {
  std::array<std::uint8_t, 32> segment_b3{};           // digest of the body
  std::array<std::uint8_t, 32> content_fingerprint{};  // of the indexed rows
  std::uint64_t n = 0;                                 // rows indexed
  std::uint32_t chunk_count = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric_tag = 0;  // 0 l2, 1 inner product, 2 cosine
};

std::expected<AnnPersistReport, SqlError> persist_ann_segment(core::Database& database, SchemaCache& schema,
                                                              std::string_view table, std::string_view column);

}  // namespace roz::sql
