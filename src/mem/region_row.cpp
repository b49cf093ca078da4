#include "mem/region_row.h"

#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "mem/payload_json.h"
#include "mem/schema.h"
#include "mem/sql_session.h"
#include "mem/text_format.h"
#include "sql/json/json_reader.h"

namespace roz::mem {

namespace {

using sql::Value;
using sql::ValueKind;

std::unexpected<MemoryError> refuse(std::string message) { return std::unexpected(MemoryError::invalid(std::move(message))); }

// A JSON number written as plain digits (no sign, fraction or exponent).
std::optional<std::uint64_t> plain_digits(const JsonValue* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->number_text();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || text[0] == '+') return std::nullopt;
  return n;
}

const std::string* string_member(const sql::json::JsonObject& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

Result<std::uint16_t> decode_stored_dim(const Value& value) {
  auto dim = decode_stored_integer(value);
  if (!dim) return std::unexpected(std::move(dim.error()));
  if (*dim < 0 || *dim > 65535) return refuse("stored embedding_dim out of range");
  return static_cast<std::uint16_t>(*dim);
}

Result<std::optional<std::uint32_t>> decode_rsk_slot(const Value& value) {
  if (value.is_null()) return std::optional<std::uint32_t>();
  if (value.kind() != ValueKind::Integer) return refuse("expected integer rsk_slot, got " + value_debug(value));
  const std::int64_t slot = value.as_integer();
  if (slot < 0 || slot > std::numeric_limits<std::uint32_t>::max()) return refuse("rsk_slot out of range");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(slot));
}

Result<std::optional<std::uint64_t>> decode_rsk_gen(const Value& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  if (value.kind() != ValueKind::Integer) return refuse("expected integer key generation, got " + value_debug(value));
  if (value.as_integer() < 0) return refuse("key generation out of range");
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value.as_integer()));
}

Result<RegionRow> decode_region_row(std::span<const Value> values) {
  if (values.size() < 7) return refuse(format_text("region row has {} columns, expected 7", values.size()));
  RegionRow row;
  auto id = decode_stored_integer(values[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id < 0) return refuse(format_text("stored region id {} is out of range", *id));
  row.id = *id;
  auto dim = decode_stored_dim(values[1]);
  if (!dim) return std::unexpected(std::move(dim.error()));
  row.dim = *dim;
  auto metric_text = decode_stored_text_ref(values[2]);
  if (!metric_text) return std::unexpected(std::move(metric_text.error()));
  auto metric = parse_metric(*metric_text);
  if (!metric) return std::unexpected(std::move(metric.error()));
  row.metric = *metric;
  auto model = decode_stored_text_ref(values[3]);
  if (!model) return std::unexpected(std::move(model.error()));
  row.model_id = std::string(*model);
  auto encrypted = decode_stored_flag("encrypted", values[4]);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  row.encrypted = *encrypted;
  auto slot = decode_rsk_slot(values[5]);
  if (!slot) return std::unexpected(std::move(slot.error()));
  row.rsk_slot = *slot;
  auto gen = decode_rsk_gen(values[6]);
  if (!gen) return std::unexpected(std::move(gen.error()));
  row.rsk_gen = *gen;
  return row;
}

Result<std::optional<ReembedMark>> ReembedMark::parse(const std::optional<std::string>& metadata,
                                                      std::int64_t region_id) {
  if (!metadata) return std::optional<ReembedMark>();
  auto parsed = sql::json::parse_json_text(*metadata);
  if (!parsed) {
    return refuse("memory region metadata is malformed JSON: " + json_error_text(parsed.error()));
  }
  if (!parsed->is_object()) return refuse("memory region metadata must be a JSON object");
  const sql::json::JsonObject& object = parsed->as_object();
  static constexpr std::string_view kKeys[] = {"reembed_to_model", "reembed_to_dim", "reembed_to_metric",
                                               "reembed_done_through", "reembed_phase"};
  bool any = false;
  for (std::string_view key : kKeys) any = any || object.find(key) != nullptr;
  if (!any) return std::optional<ReembedMark>();
  auto bad = [&](std::string_view key) {
    return refuse(format_text("memory region {} has an incomplete or invalid re-embed mark ({})", region_id, key));
  };
  ReembedMark mark;
  const std::string* model = string_member(object, "reembed_to_model");
  if (model == nullptr || model->empty()) return bad("reembed_to_model");
  mark.to_model = *model;
  auto dim = plain_digits(object.find("reembed_to_dim"));
  if (!dim || *dim < 1 || *dim > 65535) return bad("reembed_to_dim");
  mark.to_dim = static_cast<std::uint16_t>(*dim);
  const std::string* metric = string_member(object, "reembed_to_metric");
  if (metric == nullptr || !parse_metric(*metric)) return bad("reembed_to_metric");
  mark.to_metric = *metric;
  auto done = plain_digits(object.find("reembed_done_through"));
  if (!done || *done > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return bad("reembed_done_through");
  }
  mark.done_through = static_cast<std::int64_t>(*done);
  const std::string* phase = string_member(object, "reembed_phase");
  if (phase == nullptr || (*phase != "vectors" && *phase != "repair")) return bad("reembed_phase");
  mark.repair_phase = *phase == "repair";
  return std::optional<ReembedMark>(std::move(mark));
}

Result<std::optional<RegionRow>> find_region_row(sql::Connection& connection, std::string_view name) {
  const Value parameters[] = {Value::text(name)};
  auto rows = run_query(connection, kRegionRowByName, parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty()) return std::optional<RegionRow>();
  auto row = decode_region_row(rows->rows.front());
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<RegionRow>(std::move(*row));
}

Result<std::optional<std::string>> load_region_metadata(sql::Connection& connection, std::int64_t region_id) {
  const Value parameters[] = {Value::integer(region_id)};
  auto rows = run_query(connection, "SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1", parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty() || rows->rows.front().empty() || rows->rows.front()[0].kind() != ValueKind::Text) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(rows->rows.front()[0].as_text()));
}

Result<std::optional<ReembedMark>> load_reembed_mark(sql::Connection& connection, std::int64_t region_id) {
  auto metadata = load_region_metadata(connection, region_id);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return ReembedMark::parse(*metadata, region_id);
}

Result<std::vector<std::string>> region_row_tables(std::span<const sql::Value> row) {
  auto dim = decode_stored_dim(row[1]);
  if (!dim) return std::unexpected(std::move(dim.error()));
  auto metric_text = decode_stored_text_ref(row[2]);
  if (!metric_text) return std::unexpected(std::move(metric_text.error()));
  auto metric = parse_metric(*metric_text);
  if (!metric) return std::unexpected(std::move(metric.error()));
  auto encrypted = decode_stored_flag("encrypted", row[3]);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  auto id = decode_stored_integer(row[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  std::vector<std::string> names{atom_table_name(*dim, *metric, *encrypted)};
  std::optional<std::string> metadata;
  if (!row[5].is_null()) {
    if (row[5].kind() != ValueKind::Text) {
      return std::unexpected(MemoryError::invalid(format_text("memory region {} has unreadable metadata", *id)));
    }
    metadata = std::string(row[5].as_text());
  }
  auto mark = ReembedMark::parse(metadata, *id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (*mark) {
    auto model = decode_stored_text_ref(row[4]);
    if (!model) return std::unexpected(std::move(model.error()));
    const ReembedMark& m = **mark;
    if (m.repair_phase && (m.to_model != *model || m.to_dim != *dim || m.to_metric != metric_name(*metric))) {
      return std::unexpected(MemoryError::invalid(
          format_text("memory region {} has a repair mark that disagrees with its stored provenance", *id)));
    }
    auto target_metric = parse_metric(m.to_metric);
    if (!target_metric) return std::unexpected(std::move(target_metric.error()));
    std::string target = atom_table_name(m.to_dim, *target_metric, *encrypted);
    if (target != names.front()) names.push_back(std::move(target));
  }
  return names;
}

Result<std::map<std::int64_t, std::vector<std::string>>> read_region_tables(sql::Connection& connection) {
  auto rows = run_query(connection, kRegionTablesQuery);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::int64_t, std::vector<std::string>> tables;
  for (const sql::Row& row : rows->rows) {
    auto names = region_row_tables(row);
    if (!names) return std::unexpected(std::move(names.error()));
    // The id decoded already.
    tables[row[0].as_integer()] = std::move(*names);
  }
  return tables;
}

Result<std::vector<std::string>> atom_tables_in_use(sql::Connection& connection) {
  auto regions = read_region_tables(connection);
  if (!regions) return std::unexpected(std::move(regions.error()));
  std::set<std::string> named;
  for (const auto& [region_id, tables] : *regions) named.insert(tables.begin(), tables.end());
  std::vector<std::string> out;
  for (const std::string& name : named) {
    auto schema = connection.table_schema(name);
    if (!schema) return std::unexpected(MemoryError::from_sql(std::move(schema.error())));
    // A region's table is made with the region, or by a re-embedding.
    if (*schema) out.push_back(name);
  }
  return out;
}

std::optional<std::set<std::string, std::less<>>> atom_tables_named(sql::Connection& connection) {
  auto rows = run_query(connection, kRegionTablesQuery);
  if (!rows) return std::nullopt;
  std::set<std::string, std::less<>> out;
  for (const sql::Row& row : rows->rows) {
    if (auto names = region_row_tables(row)) out.insert(names->begin(), names->end());
  }
  auto marked = marked_atom_tables(connection);
  if (!marked) return std::nullopt;
  out.merge(*marked);
  return out;
}

}  // namespace roz::mem
