#include "mem/sealed_segment.h"

#include <charconv>
#include <limits>

#include "mem/region_row.h"
#include "mem/schema.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

using sql::Value;

constexpr std::uint32_t kMaxSegmentChunks = 65536;

std::string meta_key(std::string_view field, std::int64_t region) { return format_text("annseg_{}:{}", field, region); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 4> chunk_key(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::optional<std::int64_t>> read_meta_i64(sql::Connection& connection, std::string_view field,
                                                   std::int64_t region) {
  const Value parameters[] = {Value::text(meta_key(field, region))};
  auto rows = run_query(connection, "SELECT value FROM memory_meta WHERE key = $1", parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty() || rows->rows.front().empty()) return std::optional<std::int64_t>();
  const Value& value = rows->rows.front()[0];
  if (value.kind() != sql::ValueKind::Integer) return std::optional<std::int64_t>();
  return std::optional(value.as_integer());
}

Result<std::optional<SealedSegmentBinding>> read_sealed_segment_binding(sql::Connection& connection,
                                                                         std::int64_t region) {
  std::optional<std::int64_t> fields[3];
  const std::string_view names[] = {"slot", "gen", "id"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto read = read_meta_i64(connection, names[i], region);
    if (!read) return std::unexpected(std::move(read.error()));
    fields[i] = *read;
  }
  if (!fields[0] || !fields[1] || !fields[2]) return std::optional<SealedSegmentBinding>();
  if (*fields[0] < 0 || *fields[0] > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(MemoryError::invalid("sealed ANN slot is out of range"));
  }
  if (*fields[1] < 0) return std::unexpected(MemoryError::invalid("sealed ANN key generation is out of range"));
  if (*fields[2] < 0) return std::unexpected(MemoryError::invalid("sealed ANN id is out of range"));
  return std::optional(SealedSegmentBinding{static_cast<std::uint32_t>(*fields[0]), *fields[1], *fields[2]});
}

Status delete_sealed_segment_binding(sql::Connection& connection, std::int64_t region) {
  std::vector<sql::RecoveryStatement> batch;
  for (std::string_view field : {"slot", "gen", "id"}) {
    batch.push_back({"DELETE FROM memory_meta WHERE key = $1", {Value::text(meta_key(field, region))}});
  }
  auto done = connection.execute_recovery_batch(batch);
  if (!done) return std::unexpected(MemoryError::from_sql(std::move(done.error())));
  return {};
}

std::string sealed_segment_table_name(std::int64_t region, std::string_view atom_table) {
  return format_text("__annseg_r{}__{}", region, atom_table);
}

std::optional<std::pair<std::int64_t, std::string>> parse_sealed_segment_table_name(std::string_view name) {
  constexpr std::string_view kPrefix = "__annseg_r";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t split = rest.find("__");
  if (split == std::string_view::npos) return std::nullopt;
  const auto region = parse_i64(rest.substr(0, split));
  if (!region) return std::nullopt;
  const std::string_view table = rest.substr(split + 2);
  if (!parse_encrypted_atom_table_name(table)) return std::nullopt;
  if (sealed_segment_table_name(*region, table) != name) return std::nullopt;
  return std::pair{*region, std::string(table)};
}

std::expected<SegmentTableState, io::StorageError> sealed_segment_table_state(core::Database& database,
                                                                              std::string_view name) {
  txn::ReadTxn reader = database.begin_read();
  const auto table = bytes_of(name);
  auto first = reader.get(table, chunk_key(0));
  if (!first) {
    if (first.error().is<io::StorageError::TableNotFound>()) return SegmentTableState::Absent;
    return std::unexpected(std::move(first.error()));
  }
  if (!*first || (*first)->size() != 4) return SegmentTableState::Incomplete;
  const std::vector<std::uint8_t>& c = **first;
  const std::uint32_t count = c[0] | (c[1] << 8) | (c[2] << 16) | (static_cast<std::uint32_t>(c[3]) << 24);
  if (count < 1 || count > kMaxSegmentChunks) return SegmentTableState::Incomplete;
  for (std::uint32_t i = 1; i <= count; ++i) {
    auto chunk = reader.get(table, chunk_key(i));
    if (!chunk) {
      if (chunk.error().is<io::StorageError::TableNotFound>()) return SegmentTableState::Incomplete;
      return std::unexpected(std::move(chunk.error()));
    }
    if (!*chunk) return SegmentTableState::Incomplete;
  }
  return SegmentTableState::Complete;
}

Status drop_named_table_if_exists(core::Database& database, std::string_view name) {
  auto writer = database.begin_write();
  if (!writer) return std::unexpected(MemoryError::from_storage(std::move(writer.error())));
  if (auto dropped = writer->drop_table(bytes_of(name));
      !dropped && !dropped.error().is<io::StorageError::TableNotFound>()) {
    return std::unexpected(MemoryError::from_storage(std::move(dropped.error())));
  }
  if (auto committed = std::move(*writer).commit(); !committed) {
    return std::unexpected(MemoryError::from_storage(std::move(committed.error())));
  }
  return {};
}

Result<bool> id_in_encrypted_atom_tables(sql::Connection& connection, std::int64_t id) {
  auto names = atom_tables_in_use(connection);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& table : *names) {
    if (!parse_encrypted_atom_table_name(table)) continue;
    const Value parameters[] = {Value::integer(id)};
    auto rows = run_query(connection, format_text("SELECT id FROM {} WHERE id = $1", table), parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->rows.empty()) return true;
  }
  return false;
}

Status retire_sealed_segment(core::Database& database, sql::Connection& connection, std::int64_t region,
                             std::string_view atom_table, SealedSpan& span) {
  auto binding = read_sealed_segment_binding(connection, region);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return {};
  const SealedSegmentBinding& b = **binding;
  const std::uint32_t slots[] = {b.slot};
  auto records = database.key_stores().read_atom_slots(slots);
  if (!records) return std::unexpected(MemoryError::from_storage(std::move(records.error())));
  const core::KeyRecord& record = records->front();
  const auto id = static_cast<std::uint64_t>(b.id);
  const auto gen = static_cast<std::uint64_t>(b.gen);
  bool erase = false;
  switch (record.state) {
    case core::SlotState::Live:
      if (record.id == id && record.gen == gen) {
        // An atom row with the id owns the slot, not the segment.
        auto owned = id_in_encrypted_atom_tables(connection, b.id);
        if (!owned) return std::unexpected(std::move(owned.error()));
        erase = !*owned;
      }
      break;
    case core::SlotState::Tombstone:
      // Confirms the tombstone and completes its second copy.
      erase = true;
      break;
    case core::SlotState::Free:
      break;
  }
  if (erase) {
    const core::AtomBinding key{id, b.slot, gen};
    auto erased = database.key_stores().tombstone_atom_keys(span.key_context(), std::span(&key, 1),
                                                             static_cast<std::uint64_t>(region));
    if (!erased) return std::unexpected(MemoryError::from_storage(std::move(erased.error())));
  }
  if (auto dropped = drop_named_table_if_exists(database, sealed_segment_table_name(region, atom_table)); !dropped) {
    return dropped;
  }
  return delete_sealed_segment_binding(connection, region);
}

}  // namespace roz::mem
