#include "mem/region_resolution.h"

#include "mem/text_format.h"

namespace roz::mem {

namespace {

using sql::Value;
using sql::ValueKind;

std::unexpected<MemoryError> not_found(std::string_view name) {
  return failure(MemoryError::RegionNotFound{std::string(name)});
}

}  // namespace

Status check_repair_mark(const ReembedMark& mark, std::string_view model_id, std::uint16_t dim, Metric metric,
                         std::int64_t region_id) {
  if (mark.repair_phase && (model_id != mark.to_model || dim != mark.to_dim || metric_name(metric) != mark.to_metric)) {
    return std::unexpected(MemoryError::invalid(
        format_text("memory region {} has a repair mark that disagrees with its stored provenance", region_id)));
  }
  return {};
}

Status check_region_row(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                        std::string_view name, bool allow_repair_phase) {
  const Value parameters[] = {Value::integer(handle.region_id)};
  auto rows = run_query(connection,
                        "SELECT name, encrypted, rsk_slot, rsk_gen, embedding_dim, embedding_metric, model_id, "
                        "CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1",
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty()) return not_found(name);
  const sql::Row& row = rows->rows.front();
  auto encrypted = decode_stored_flag("encrypted", row[1]);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  auto stored_name = decode_stored_text_ref(row[0]);
  if (!stored_name) return std::unexpected(std::move(stored_name.error()));
  if (*stored_name != name || *encrypted != handle.encrypted()) return not_found(name);

  auto dim = decode_stored_dim(row[4]);
  if (!dim) return std::unexpected(std::move(dim.error()));
  auto metric_text = decode_stored_text_ref(row[5]);
  if (!metric_text) return std::unexpected(std::move(metric_text.error()));
  auto metric = parse_metric(*metric_text);
  if (!metric) return std::unexpected(std::move(metric.error()));
  auto model = decode_stored_text_ref(row[6]);
  if (!model) return std::unexpected(std::move(model.error()));
  if (*dim != handle.dim || *metric != handle.metric || *model != *handle.model_id) {
    return std::unexpected(MemoryError::invalid(format_text(
        "region '{}' was re-embedded to '{}' ({} dim) while this handle was in use; re-attach it before reading or "
        "writing again",
        name, *model, *dim)));
  }

  std::optional<std::string> metadata;
  if (row.size() > 7 && !row[7].is_null()) {
    if (row[7].kind() != ValueKind::Text) {
      return std::unexpected(
          MemoryError::invalid(format_text("memory region {} has unreadable metadata", handle.region_id)));
    }
    metadata = std::string(row[7].as_text());
  }
  auto mark = ReembedMark::parse(metadata, handle.region_id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (*mark) {
    const ReembedMark& m = **mark;
    if (auto agrees = check_repair_mark(m, *model, *dim, *metric, handle.region_id); !agrees) return agrees;
    if (!(allow_repair_phase && m.repair_phase)) {
      return std::unexpected(MemoryError::invalid(format_text(
          "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", name, m.to_model)));
    }
  }
  if (!handle.encrypted()) return {};

  auto slot = decode_rsk_slot(row[2]);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) return not_found(name);
  auto gen = decode_rsk_gen(row[3]);
  if (!gen) return std::unexpected(std::move(gen.error()));
  if (!*gen) return not_found(name);
  auto record = memory.database()->key_stores().read_region_slot(**slot);
  if (!record) {
    const auto* io = record.error().get_if<io::StorageError::Io>();
    if (io != nullptr && io->error.kind() == io::IoErrorKind::NotFound) return not_found(name);
    return std::unexpected(MemoryError::from_storage(std::move(record.error())));
  }
  if (record->state != core::SlotState::Live || record->id != static_cast<std::uint64_t>(handle.region_id) ||
      record->gen != **gen) {
    return not_found(name);
  }
  return {};
}

void evict_if_not_found(Memory& memory, std::string_view name, std::int64_t region_id, const MemoryError& error,
                        SealedSpan& span) {
  if (!error.is<MemoryError::RegionNotFound>()) return;
  if (auto taken = memory.region_cache().take(name, region_id)) {
    span.defer(std::make_shared<DetachedRegion>(std::move(*taken)));
  }
}

}  // namespace roz::mem
