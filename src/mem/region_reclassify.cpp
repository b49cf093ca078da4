#include "mem/region_reclassify.h"

#include "mem/region_creation.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

Status reclassify_region(Memory& memory, std::string_view region, std::string_view model_id) {
  core::Database& database = *memory.database();
  const buffer::SharedCancelToken token = database.cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  const std::string name = normalize_region_name(region);
  auto label = validate_model_id(model_id);
  if (!label) return std::unexpected(std::move(label.error()));

  auto turn = take_write_turn(database, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(database);
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto row = find_region_row(*connection, name);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return failure(MemoryError::RegionNotFound{name});
  const auto region_id = static_cast<std::uint64_t>((*row)->id);
  if (database.key_stores().is_region_pinned(region_id)) {
    return std::unexpected(MemoryError::from_storage(io::StorageError::RegionInUse{region_id}));
  }
  auto mark = load_reembed_mark(*connection, (*row)->id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (*mark) {
    return std::unexpected(MemoryError::invalid(format_text(
        "region '{}' is part-way through a re-embed to '{}'; finish or resume that with reembed_region before "
        "relabelling it",
        name, (*mark)->to_model)));
  }
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  const sql::Value parameters[] = {sql::Value::text(*label), sql::Value::integer((*row)->id)};
  if (auto updated = run_statement(*connection, "UPDATE memory_regions SET model_id = $1 WHERE id = $2", parameters);
      !updated) {
    return updated;
  }
  if (*label != (*row)->model_id) {
    for (core::OpaqueValue& value : database.key_stores().notify_region_listeners(region_id)) {
      span.defer(std::move(value));
    }
  }
  return {};
}

}  // namespace roz::mem
