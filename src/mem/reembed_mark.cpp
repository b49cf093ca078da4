#include "mem/reembed_mark.h"

#include "mem/payload_json.h"
#include "mem/text_format.h"
#include "sql/json/json_reader.h"

namespace roz::mem {
namespace {

using sql::Value;
using sql::json::JsonObject;

constexpr std::string_view kMarkKeys[] = {"reembed_to_model", "reembed_to_dim", "reembed_to_metric",
                                          "reembed_done_through", "reembed_phase"};

std::string_view phase_name(const ReembedMark& mark) { return mark.repair_phase ? "repair" : "vectors"; }

Result<JsonObject> parse_region_metadata(const std::optional<std::string>& metadata) {
  if (!metadata) return JsonObject{};
  auto parsed = sql::json::parse_json_text(*metadata);
  if (!parsed) {
    return std::unexpected(
        MemoryError::invalid("memory region metadata is malformed JSON: " + json_error_text(parsed.error())));
  }
  if (!parsed->is_object()) return std::unexpected(MemoryError::invalid("memory region metadata must be a JSON object"));
  return std::move(parsed->as_object());
}

std::string render(const JsonObject& object) {
  std::string out;
  write_compact_json(JsonValue::object(object), out);
  return out;
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value::text(*text) : Value::null(); }

}  // namespace

Result<std::string> merge_reembed_mark(const std::optional<std::string>& metadata, const ReembedMark& mark) {
  auto object = parse_region_metadata(metadata);
  if (!object) return std::unexpected(std::move(object.error()));
  object->insert_or_assign("reembed_to_model", JsonValue::string(mark.to_model));
  object->insert_or_assign("reembed_to_dim", JsonValue::number(std::to_string(mark.to_dim)));
  object->insert_or_assign("reembed_to_metric", JsonValue::string(mark.to_metric));
  object->insert_or_assign("reembed_done_through", JsonValue::number(std::to_string(mark.done_through)));
  object->insert_or_assign("reembed_phase", JsonValue::string(std::string(phase_name(mark))));
  return render(*object);
}

Status write_reembed_mark(sql::Connection& connection, std::int64_t region_id, const ReembedMark& mark) {
  auto stored = load_region_metadata(connection, region_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto merged = merge_reembed_mark(*stored, mark);
  if (!merged) return std::unexpected(std::move(merged.error()));
  const Value parameters[] = {Value::text(*merged), Value::integer(region_id)};
  return run_statement(connection, "UPDATE memory_regions SET metadata = $1 WHERE id = $2", parameters);
}

Status record_reembed_provenance(sql::Connection& connection, std::int64_t region_id, const ReembedMark& mark) {
  ReembedMark repair = mark;
  repair.repair_phase = true;
  auto stored = load_region_metadata(connection, region_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto merged = merge_reembed_mark(*stored, repair);
  if (!merged) return std::unexpected(std::move(merged.error()));
  const Value parameters[] = {Value::text(repair.to_model), Value::integer(repair.to_dim),
                              Value::text(repair.to_metric), Value::text(*merged), Value::integer(region_id)};
  return run_statement(connection,
                       "UPDATE memory_regions SET model_id = $1, embedding_dim = $2, embedding_metric = $3, metadata = "
                       "$4 WHERE id = $5",
                       parameters);
}

Status restore_region_metadata_if_marked(sql::Connection& connection, std::int64_t region_id,
                                         const ReembedMark& expected, const std::optional<std::string>& old_metadata) {
  const Value parameters[] = {optional_text(old_metadata),
                              Value::integer(region_id),
                              Value::text(expected.to_model),
                              Value::text(std::to_string(expected.to_dim)),
                              Value::text(expected.to_metric),
                              Value::text(std::to_string(expected.done_through)),
                              Value::text(phase_name(expected))};
  auto done = connection.execute_recovery_statement(
      "UPDATE memory_regions SET metadata = $1 WHERE id = $2 AND metadata ->> 'reembed_to_model' = $3 AND metadata "
      "->> 'reembed_to_dim' = $4 AND metadata ->> 'reembed_to_metric' = $5 AND metadata ->> 'reembed_done_through' = "
      "$6 AND metadata ->> 'reembed_phase' = $7",
      parameters);
  if (!done) return std::unexpected(MemoryError::from_sql(std::move(done.error())));
  return {};
}

Status restore_region_metadata(sql::Connection& connection, std::int64_t region_id,
                               const std::optional<std::string>& old_metadata) {
  const Value parameters[] = {optional_text(old_metadata), Value::integer(region_id)};
  auto done =
      connection.execute_recovery_statement("UPDATE memory_regions SET metadata = $1 WHERE id = $2", parameters);
  if (!done) return std::unexpected(MemoryError::from_sql(std::move(done.error())));
  return {};
}

Status clear_reembed_mark(sql::Connection& connection, std::int64_t region_id) {
  auto stored = load_region_metadata(connection, region_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto object = parse_region_metadata(*stored);
  if (!object) return std::unexpected(std::move(object.error()));
  for (std::string_view key : kMarkKeys) object->erase(key);
  if (object->empty()) {
    const Value parameters[] = {Value::integer(region_id)};
    return run_statement(connection, "UPDATE memory_regions SET metadata = NULL WHERE id = $1", parameters);
  }
  const Value parameters[] = {Value::text(render(*object)), Value::integer(region_id)};
  return run_statement(connection, "UPDATE memory_regions SET metadata = $1 WHERE id = $2", parameters);
}

}  // namespace roz::mem
