// The stored form of a table's schema: the value of its row in the catalog
// table `_schema`, keyed by the ASCII-lower-cased table name.
//
// The value is versioned by its first byte. The writer writes version 15
// when an index of the table reads an untyped string constant as builds
// before 15 did not (untyped_reading.h), and 14 otherwise, so that builds
// reading up to 14 refuse only a file whose indexes they would maintain
// under the older meaning. Version 15 adds no section: it records that the
// table's indexes were built under today's reading. The reader
// accepts versions 1 to 15 and reads only the sections a version has, giving
// the fields of later sections their defaults, so a value written long ago
// still loads (and stays as it is until the table's schema is next written).
// Sections, in stored order (the version that added each):
//
//   1  v1  version u8
//   2  v1  table name str16
//   3  v1  column count u16; per column: name str16, type tag u8 (then a
//          u16 dimension after tag 15), nullable u8, position u16
//   4  v1  primary key: count u16, u16 positions
//   5  v2  index count u16; per index: name str16, key count u16, per key a
//          u16 position (0xFFFF for an expression key), unique u8
//   6  v3  per column: flags u8 (bit 0 DEFAULT, bit 1 CHECK); default str16;
//          check str16 then check name opt-str16
//   7  v3  table CHECK count u16; per check: name opt-str16, SQL str16
//   8  v3  foreign-key count u16; per key: name opt-str16, column count u16
//          and u16 positions, parent table str16, referred-column count u16
//          and str16 names
//   9  v4  dropped physical slots: count u16, u16 each
//   10 v5  per column: generated tag u8 (0 none, 1 STORED, 2 VIRTUAL), then
//          the expression str32 when not 0
//   11 v6  per index: predicate flag u8; exactly 1 is followed by str32
//   12 v6  per foreign key: ON DELETE u8, ON UPDATE u8
//   13 v11 per foreign key: flags u8 (bit 0 deferrable, bit 1 initially
//          deferred); it sits before section 14 although it is newer
//   14 v7  per column: collation u8
//   15 v7  per index: count u16, then u8 key collations
//   16 v9  per index: kind u8 (0 B-tree, 1 GIN + opclass, 2 full-text +
//          configuration, 3 ANN + metric)
//   -- v7  strict u8: required from v14; optional in v7..v13 (read when a
//          byte remains); absent before v7
//   17 v12 per index: expression-key count u16; per entry: key index u16,
//          SQL str32
//   18 v14 per index: ANN filter column count u16, u16 positions
//
// Type tags are those of the key encoding. Expressions are stored as SQL
// text only and parsed again on load (`parse_stored_expr`); a text that no
// longer parses fails the load with a message quoting it. Every failure is
// `InvalidValue`; nothing partial is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

inline constexpr std::uint8_t kSchemaFormatVersion = 15;
// The first version whose indexes were built under today's reading of
// untyped string constants.
inline constexpr std::uint8_t kUntypedReadingFormatVersion = 15;

std::expected<std::vector<std::uint8_t>, SqlError> encode_table_schema(const TableSchema& schema);
// The definition in the form in which two copies of a table compare: the
// stored form as this build writes it (so the same definition read from
// any stored version compares equal), without the plain indexes, neither
// UNIQUE nor made for a constraint, which each copy may have of its own.
std::expected<std::vector<std::uint8_t>, SqlError> encode_compared_definition(TableSchema schema);

// Whether a stored value was written before `kUntypedReadingFormatVersion`.
bool predates_untyped_reading(std::span<const std::uint8_t> bytes);

std::expected<TableSchema, SqlError> decode_table_schema(std::span<const std::uint8_t> bytes);

}  // namespace roz::sql
