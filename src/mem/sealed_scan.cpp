#include "mem/sealed_scan.h"

#include <bit>
#include <cstring>
#include <limits>

#include "mem/atom_row_fields.h"
#include "mem/graph_hits.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"
#include "mem/sealed_atom.h"
#include "mem/text_format.h"
#include "platform/bytes.h"
#include "platform/secret.h"

namespace roz::mem {
namespace {

constexpr std::string_view kFingerprintTag = "kestrix-annseg-sealed-fp-v3";

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

template <typename T>
void feed(platform::Blake3Hasher& h, T v) {
  std::uint8_t b[sizeof(T)];
  platform::store_le<T>(b, 0, v);
  h.update(std::span<const std::uint8_t>(b, sizeof(T)));
}


std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct LiveFields {
  std::string kind;
  float importance = 0.0f, confidence = 0.0f;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
};

// What a returned hit of these fields costs: kind, text and payload.
std::uint64_t row_cost(std::string_view kind, std::string_view text, const sql::json::JsonValue& payload) {
  return saturating_add(
      saturating_add(read_limits::json_cost(payload, std::numeric_limits<std::uint64_t>::max()), text.size()),
      kind.size());
}

}  // namespace

std::uint8_t ann_metric_byte(Metric metric) {
  return static_cast<std::uint8_t>(0x00010002u >> (8 * static_cast<unsigned>(metric)));
}

vector::Metric ann_metric(Metric metric) { return static_cast<vector::Metric>(ann_metric_byte(metric)); }

OpenedSealedRow::~OpenedSealedRow() {
  platform::secure_wipe(embedding.data(), embedding.capacity() * sizeof(float));
  wipe_string(text);
  wipe_json(payload);
}

Result<SealedScan> fingerprint_sealed_rows(core::Database& database, sql::Connection& connection, const RegionHandle& handle,
                                           const buffer::SharedCancelToken& token, const SealedRowVisitor& visit) {
  platform::Blake3Hasher hasher;
  hasher.update(kFingerprintTag);
  feed<std::uint64_t>(hasher, static_cast<std::uint64_t>(handle.region_id));
  feed<std::uint16_t>(hasher, handle.dim);
  feed<std::uint8_t>(hasher, ann_metric_byte(handle.metric));
  const sql::Value parameters[] = {sql::Value::integer(handle.region_id)};
  auto sealed = query_sealed_rows(
      database, connection,
      format_text("SELECT id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen "
                  "FROM {} WHERE region_id = $1 ORDER BY id",
                  handle.atom_table),
      parameters, 8, 9);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  SealedScan scan;
  const std::vector<sql::Row>& rows = sealed->result.rows;
  for (std::size_t i = 0; i < rows.size() && i < sealed->keys.size(); ++i) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(rows[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    auto blob = decode_stored_blob(rows[i].at(2));
    if (!blob) return std::unexpected(std::move(blob.error()));
    const std::optional<crypto::WrappedKey>& key = sealed->keys[i];
    feed<std::uint64_t>(hasher, static_cast<std::uint64_t>(*id));
    feed<std::uint64_t>(hasher, blob->size());
    hasher.update(*blob);
    feed<std::uint8_t>(hasher, key ? 1 : 0);
    if (!key) continue;
    LiveFields f;
    if (auto decoded = decode_atom_row_fields(rows[i], AtomRowColumns{1, 6, 5, 3, 4, 7}, f); !decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    feed<std::uint64_t>(hasher, f.kind.size());
    hasher.update(f.kind);
    feed<std::uint32_t>(hasher, std::bit_cast<std::uint32_t>(f.importance));
    feed<std::uint32_t>(hasher, std::bit_cast<std::uint32_t>(f.confidence));
    feed<std::uint64_t>(hasher, static_cast<std::uint64_t>(f.created_at));
    feed<std::uint8_t>(hasher, f.immutable ? 1 : 0);
    if (f.expires_at) {
      feed<std::uint8_t>(hasher, 1);
      feed<std::uint64_t>(hasher, static_cast<std::uint64_t>(*f.expires_at));
    } else {
      feed<std::uint8_t>(hasher, 0);
    }
    if (!scan.visiting) continue;
    const SealedRowVisit row{*id,         f.kind,       *blob, f.importance, f.confidence, &*key,
                             f.created_at, f.immutable, f.expires_at};
    auto go_on = visit(row);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    scan.visiting = *go_on;
  }
  if (buffer::is_cancelled(token)) return interrupted();
  scan.fingerprint = hasher.finalize();
  return scan;
}

Result<OpenedSealedRow> open_sealed_row(const RegionHandle& handle, const crypto::WrappedKey& wrapped_key,
                                        std::int64_t id, std::span<const std::uint8_t> blob) {
  auto plaintext = open_sealed_plaintext(*handle.region_key, wrapped_key, static_cast<std::uint64_t>(id), blob);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto view = decode_sealed_plaintext(*plaintext);
  if (!view) return std::unexpected(std::move(view.error()));
  auto fields = open_plaintext_fields(*view);
  if (!fields) return std::unexpected(std::move(fields.error()));
  OpenedSealedRow row;
  row.text = std::move(fields->text);
  row.payload = std::move(fields->payload);
  row.embedding.resize(view->components);
  std::memcpy(row.embedding.data(), view->component_bytes.data(), view->component_bytes.size());
  return row;
}

void replace_cached_payload(CachedSealedRow& row, sql::json::JsonValue payload) {
  wipe_json(row.payload);
  row.payload = std::move(payload);
  row.cost = row_cost(row.kind, row.text, row.payload);
}

CachedSealedRow cached_sealed_row(std::string_view kind, std::string text, sql::json::JsonValue payload, float score,
                                  float confidence, std::int64_t created_at, bool immutable,
                                  std::optional<std::int64_t> expires_at) {
  CachedSealedRow row;
  row.cost = row_cost(kind, text, payload);
  row.expires_at = expires_at;
  row.kind = std::string(kind);
  row.text = std::move(text);
  row.payload = std::move(payload);
  row.created_at = created_at;
  row.importance = score;
  row.confidence = confidence;
  row.immutable = immutable;
  return row;
}

}  // namespace roz::mem
