#include "mem/update_payload.h"

#include <bit>
#include <cstring>

#include "crypto/seal.h"
#include "mem/count.h"
#include "mem/payload_escape.h"
#include "mem/payload_json.h"
#include "mem/region_resolution.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_scan.h"
#include "mem/sealed_segment.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"
#include "sql/json/json_reader.h"
#include "sql/types/utf8.h"

namespace roz::mem {

namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

constexpr std::string_view kMutable =
    "WHERE id = $1 AND region_id = $2 AND immutable = 0 AND (expires_at IS NULL OR expires_at > $3)";

std::unexpected<MemoryError> not_mutable(std::int64_t id, std::string_view name) {
  return failure(MemoryError::AtomNotMutable{id, std::string(name)});
}

Result<JsonValue> parse_payload(std::int64_t id, std::string_view text) {
  auto parsed = sql::json::parse_json_text(text);
  if (!parsed) {
    return std::unexpected(
        MemoryError::invalid(format_text("atom {} payload is invalid JSON: {}", id, json_error_text(parsed.error()))));
  }
  return std::move(*parsed);
}

// Whether the UPDATE changed a row; none changed means the atom stopped
// being live and mutable since it was read.
Status run_update(sql::Connection& connection, const std::string& statement, std::span<const Value> parameters,
                  std::int64_t id, std::string_view name) {
  auto updated = connection.execute_params(statement, parameters);
  if (!updated) return std::unexpected(MemoryError::from_sql(std::move(updated.error())));
  if (updated->affected() == nullptr || updated->affected()->count == 0) return not_mutable(id, name);
  return {};
}

// The wrapped key of a sealed row whose `id`, `key_slot` and `key_gen` are
// its first three values, absent when the key is no longer live.
Result<std::optional<crypto::WrappedKey>> live_key(core::Database& database, std::span<const sql::Row> row) {
  auto keys = read_atom_key_records(database, row, 1, 2);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return std::move(keys->front());
}

Result<bool> update_plaintext(Memory& memory, const RegionHandle& handle, std::string_view name, std::int64_t id,
                              const JsonValue& payload, bool escape_nul, std::int64_t now,
                              const buffer::SharedCancelToken& token) {
  std::string text;
  text.reserve(128);
  const bool escaped = write_stored_payload(payload, escape_nul, text);
  if (auto storable = check_plaintext_payload(payload, text, escaped, escape_nul); !storable) {
    return std::unexpected(std::move(storable.error()));
  }
  std::optional<sql::Connection> connection;
  std::optional<core::RegionPin> pin;
  {
    SealedSpan span(*memory.database());
    auto opened = open_connection(memory.database());
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection.emplace(std::move(*opened));
    if (auto same = check_region_row(memory, *connection, handle, name, false); !same) {
      evict_if_not_found(memory, name, handle.region_id, same.error(), span);
      return std::unexpected(std::move(same.error()));
    }
    pin.emplace(memory.database()->key_stores().pin_region(static_cast<std::uint64_t>(handle.region_id)));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  bool changed = false;
  auto done = in_transaction(*connection, [&]() -> Status {
    const Value key[] = {Value::integer(id), Value::integer(handle.region_id), Value::timestamp(now)};
    auto rows = run_query(*connection, format_text("SELECT CAST(payload AS TEXT) FROM {} {}", handle.atom_table, kMutable),
                          key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) return not_mutable(id, name);
    auto stored_text = decode_stored_text_ref(rows->rows.front().at(0));
    if (!stored_text) return std::unexpected(std::move(stored_text.error()));
    auto stored = parse_payload(id, *stored_text);
    if (!stored) return std::unexpected(std::move(stored.error()));
    unescape_payload(*stored);
    if (json_equal(*stored, payload)) return {};
    const Value parameters[] = {Value::text(text), Value::integer(id), Value::integer(handle.region_id),
                                Value::timestamp(now)};
    if (auto updated = run_update(*connection,
                                  format_text("UPDATE {} SET payload = CAST($1 AS JSONB) WHERE id = $2 AND region_id = "
                                              "$3 AND immutable = 0 AND (expires_at IS NULL OR expires_at > $4)",
                                              handle.atom_table),
                                  parameters, id, name);
        !updated) {
      return updated;
    }
    changed = true;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return changed;
}

// The old blob opened and compared; absent for an exact no-op, else the
// new blob under the same per-atom key with a fresh nonce.
Result<std::optional<std::vector<std::uint8_t>>> reseal(const RegionHandle& handle, std::int64_t id,
                                                        const crypto::WrappedKey& wrapped, const Value& sealed,
                                                        const SealedRowFields& fields, const JsonValue& payload,
                                                        std::string_view payload_text) {
  auto atom_key = crypto::unwrap_key(handle.region_key->bytes(), wrapped);
  if (!atom_key) return std::unexpected(MemoryError::from_storage(std::move(atom_key.error())));
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key->bytes());
  atom_key->wipe();
  auto result = [&]() -> Result<std::optional<std::vector<std::uint8_t>>> {
    if (sealed.kind() != sql::ValueKind::Blob) {
      return std::unexpected(MemoryError::invalid("expected blob, got " + value_debug(sealed)));
    }
    auto plaintext = crypto::seal::open(keys, static_cast<std::uint64_t>(id), sealed.as_bytes());
    if (!plaintext) return std::unexpected(MemoryError::from_storage(std::move(plaintext.error())));
    // A row whose kind no longer matches its blob is not sealed again
    // under the edited kind.
    const std::vector<std::uint8_t> binding = atom_seal_binding(fields);
    if (crypto::seal::binding_of(keys, static_cast<std::uint64_t>(id), binding, sealed.as_bytes()) ==
        crypto::seal::Binding::Differs) {
      return std::unexpected(MemoryError::from_storage(io::StorageError::RegionSealTampered{}));
    }
    auto view = decode_sealed_plaintext(*plaintext);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!sql::is_valid_utf8(view->text)) return std::unexpected(MemoryError::invalid("sealed text is not valid UTF-8"));
    auto old = parse_payload(id, {reinterpret_cast<const char*>(view->payload.data()), view->payload.size()});
    if (!old) return std::unexpected(std::move(old.error()));
    unescape_payload(*old);
    const bool same = json_equal(*old, payload);
    wipe_json(*old);
    if (same) return std::optional<std::vector<std::uint8_t>>();
    std::vector<float> components(view->components);
    std::memcpy(components.data(), view->component_bytes.data(), view->component_bytes.size());
    auto fresh = encode_sealed_plaintext(
        components, {reinterpret_cast<const char*>(view->text.data()), view->text.size()}, payload_text);
    platform::secure_wipe(components.data(), components.size() * sizeof(float));
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return std::optional(crypto::seal::seal_bound(keys, static_cast<std::uint64_t>(id), binding, *fresh));
  }();
  keys.zeroize();
  return result;
}

Result<bool> update_sealed(Memory& memory, const RegionHandle& handle, std::string_view name, std::int64_t id,
                           const JsonValue& payload, bool escape_nul, std::int64_t now,
                           const buffer::SharedCancelToken& token) {
  core::Database& database = *memory.database();
  // Begun before the write; declared first, so gone after the span.
  std::optional<SealedWrite> sealed;
  SealedSpan span(database);
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto same = check_region_row(memory, *connection, handle, name, false); !same) {
    evict_if_not_found(memory, name, handle.region_id, same.error(), span);
    return std::unexpected(std::move(same.error()));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  std::string text;
  text.reserve(128);
  write_stored_payload(payload, escape_nul, text);
  const Value key[] = {Value::integer(id), Value::integer(handle.region_id), Value::timestamp(now)};
  auto rows = run_query(*connection, format_text("SELECT id, key_slot, key_gen, sealed, kind FROM {} {}",
                                                 handle.atom_table, kMutable),
                        key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty()) return not_mutable(id, name);
  auto binding = decode_atom_key_ref(id, rows->rows[0][1], rows->rows[0][2]);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto wrapped = live_key(database, rows->rows);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  if (!*wrapped) return not_mutable(id, name);
  auto kind = decode_stored_text(rows->rows[0][4]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Only a mutable row is resealed here.
  auto blob = reseal(handle, id, **wrapped, rows->rows[0][3], {*kind, false}, payload, text);
  platform::secure_wipe(text.data(), text.capacity());
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return false;
  if (buffer::is_cancelled(token)) return interrupted();
  // No vector moves: a current cache takes the new payload and stays.
  sealed.emplace(memory, handle);
  if (auto retired = retire_sealed_segment(database, *connection, handle.region_id, handle.atom_table, span);
      !retired) {
    return std::unexpected(std::move(retired.error()));
  }
  // A failed write rolled back: the state takes nothing.
  if (auto written = write_sealed_payload(memory, *connection, handle, name, id, **blob, *binding, now); !written) {
    return std::unexpected(std::move(written.error()));
  }
  sealed->changed(id, [&payload](CachedSealedRow& row) { replace_cached_payload(row, payload); });
  sealed->end();
  return true;
}

}  // namespace

Status write_sealed_payload(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                            std::string_view name, std::int64_t atom_id, std::span<const std::uint8_t> blob,
                            const AtomKeyRef& expected, std::int64_t now) {
  return in_transaction(connection, [&]() -> Status {
    const Value key[] = {Value::integer(atom_id), Value::integer(handle.region_id), Value::timestamp(now)};
    auto rows = run_query(connection, format_text("SELECT id, key_slot, key_gen FROM {} {}", handle.atom_table, kMutable),
                          key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) return not_mutable(atom_id, name);
    auto binding = decode_atom_key_ref(atom_id, rows->rows[0][1], rows->rows[0][2]);
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (!(*binding == expected)) return not_mutable(atom_id, name);
    auto wrapped = live_key(*memory.database(), rows->rows);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    if (!*wrapped) return not_mutable(atom_id, name);
    const Value parameters[] = {Value::blob(blob), Value::integer(atom_id), Value::integer(handle.region_id),
                                Value::timestamp(now)};
    return run_update(connection,
                      format_text("UPDATE {} SET sealed = $1 WHERE id = $2 AND region_id = $3 AND immutable = 0 AND "
                                  "(expires_at IS NULL OR expires_at > $4)",
                                  handle.atom_table),
                      parameters, atom_id, name);
  });
}

Result<bool> Memory::update_atom_payload(std::string_view region, std::int64_t atom_id,
                                         const sql::json::JsonValue& payload, bool escape_nul) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const std::int64_t now = now_micros();
  auto turn = take_write_turn(*database_, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (handle->encrypted()) return update_sealed(*this, *handle, name, atom_id, payload, escape_nul, now, token);
  return update_plaintext(*this, *handle, name, atom_id, payload, escape_nul, now, token);
}

}  // namespace roz::mem
