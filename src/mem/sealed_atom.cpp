#include "mem/sealed_atom.h"

#include <bit>
#include <cstring>
#include <limits>

#include "crypto/seal.h"
#include "crypto/subkeys.h"
#include "mem/payload_json.h"
#include "platform/random.h"
#include "sql/json/json_reader.h"
#include "sql/types/utf8.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> refuse(std::string message) { return std::unexpected(MemoryError::invalid(std::move(message))); }

void put_u16(platform::SecretBuffer& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(platform::SecretBuffer& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

void wipe(std::string& text) {
  platform::secure_wipe(text.data(), text.capacity());
  text.clear();
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}


Result<std::vector<AtomKeyRef>> bindings_of(std::span<const sql::Row> rows, std::size_t slot_column,
                                            std::size_t gen_column) {
  std::vector<AtomKeyRef> out;
  out.reserve(rows.size());
  for (const sql::Row& row : rows) {
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    auto ref = decode_atom_key_ref(*id, row.at(slot_column), row.at(gen_column));
    if (!ref) return std::unexpected(std::move(ref.error()));
    out.push_back(*ref);
  }
  return out;
}

MemoryError store_failure(io::StorageError error) {
  const auto* io = error.get_if<io::StorageError::Io>();
  if (io != nullptr && io->error.kind() == io::IoErrorKind::NotFound) {
    return MemoryError::invalid("atom key store is missing for a non-empty encrypted region");
  }
  return MemoryError::from_storage(std::move(error));
}

bool holds(const core::KeyRecord& record, const AtomKeyRef& ref) {
  return record.state == core::SlotState::Live && record.id == ref.atom_id && record.gen == ref.key_gen;
}

}  // namespace

Result<platform::SecretBuffer> encode_sealed_plaintext(std::span<const float> components, std::string_view text,
                                                       std::string_view payload_json) {
  constexpr std::size_t kMaxPart = std::numeric_limits<std::uint32_t>::max();
  if (components.size() > std::numeric_limits<std::uint16_t>::max()) return refuse("sealed atom embedding is too long");
  if (text.size() > kMaxPart) return refuse("sealed atom text is too long");
  if (payload_json.size() > kMaxPart) return refuse("sealed atom payload is too long");
  platform::SecretBuffer out;
  out.reserve(10 + 4 * components.size() + text.size() + payload_json.size());
  put_u16(out, static_cast<std::uint16_t>(components.size()));
  for (float f : components) put_u32(out, std::bit_cast<std::uint32_t>(f));
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  put_u32(out, static_cast<std::uint32_t>(payload_json.size()));
  out.insert(out.end(), payload_json.begin(), payload_json.end());
  return out;
}

Result<SealedPlaintextView> decode_sealed_plaintext(std::span<const std::uint8_t> bytes) {
  const auto truncated = [] { return refuse("sealed atom blob is truncated"); };
  if (bytes.size() < 2) return truncated();
  SealedPlaintextView view;
  view.components = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  std::size_t at = 2;
  const std::size_t component_bytes = 4 * static_cast<std::size_t>(view.components);
  if (bytes.size() - at < component_bytes + 4) return truncated();
  view.component_bytes = bytes.subspan(at, component_bytes);
  at += component_bytes;
  const std::size_t text_length = get_u32(bytes, at);
  at += 4;
  if (bytes.size() - at < text_length || bytes.size() - at - text_length < 4) return truncated();
  view.text = bytes.subspan(at, text_length);
  at += text_length;
  const std::size_t payload_length = get_u32(bytes, at);
  at += 4;
  if (bytes.size() - at < payload_length) return truncated();
  view.payload = bytes.subspan(at, payload_length);
  at += payload_length;
  if (at != bytes.size()) return refuse("sealed atom blob has trailing bytes");
  return view;
}

Result<SealedAtom> seal_atom(const platform::SecretKey& atom_wrap_key, std::uint64_t atom_id,
                             std::span<const float> components, std::string_view text, std::string_view payload_json) {
  auto plaintext = encode_sealed_plaintext(components, text, payload_json);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  platform::SecretKey atom_key;
  platform::random_bytes(atom_key.mutable_bytes());
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key.bytes());
  SealedAtom sealed{crypto::seal::seal(keys, atom_id, *plaintext), crypto::aes_kw_wrap(atom_wrap_key.bytes(), atom_key.bytes())};
  keys.zeroize();
  return sealed;
}

Result<platform::SecretBuffer> open_sealed_plaintext(const platform::SecretKey& atom_wrap_key,
                                                     const crypto::WrappedKey& wrapped_key, std::uint64_t atom_id,
                                                     std::span<const std::uint8_t> blob) {
  auto atom_key = crypto::unwrap_key(atom_wrap_key.bytes(), wrapped_key);
  if (!atom_key) return std::unexpected(MemoryError::from_storage(std::move(atom_key.error())));
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key->bytes());
  atom_key->wipe();
  auto plaintext = crypto::seal::open(keys, atom_id, blob);
  keys.zeroize();
  if (!plaintext) return std::unexpected(MemoryError::from_storage(std::move(plaintext.error())));
  return std::move(*plaintext);
}

Result<OpenedAtom> open_sealed_atom(const platform::SecretKey& atom_wrap_key, const crypto::WrappedKey& wrapped_key,
                                    std::uint64_t atom_id, std::span<const std::uint8_t> blob) {
  auto plaintext = open_sealed_plaintext(atom_wrap_key, wrapped_key, atom_id, blob);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto view = decode_sealed_plaintext(*plaintext);
  if (!view) return std::unexpected(std::move(view.error()));
  return open_plaintext_fields(*view);
}

Result<OpenedAtom> open_plaintext_fields(const SealedPlaintextView& view) {
  if (!sql::is_valid_utf8(view.text)) return refuse("sealed text is not valid UTF-8");
  OpenedAtom opened;
  opened.text.assign(as_chars(view.text));
  if (!sql::is_valid_utf8(view.payload)) {
    wipe(opened.text);
    return refuse("sealed payload is not valid UTF-8");
  }
  auto payload = sql::json::parse_json_text(as_chars(view.payload));
  if (!payload) {
    wipe(opened.text);
    return refuse("sealed payload is invalid JSON: " + json_error_text(payload.error()));
  }
  opened.payload = std::move(*payload);
  return opened;
}

Result<std::vector<std::optional<crypto::WrappedKey>>> read_atom_key_records(core::Database& database,
                                                                              std::span<const sql::Row> rows,
                                                                              std::size_t slot_column,
                                                                              std::size_t gen_column) {
  auto refs = bindings_of(rows, slot_column, gen_column);
  if (!refs) return std::unexpected(std::move(refs.error()));
  std::vector<std::optional<crypto::WrappedKey>> out;
  if (refs->empty()) return out;
  std::vector<std::uint32_t> slots;
  for (const AtomKeyRef& ref : *refs) slots.push_back(ref.key_slot);
  auto records = database.key_stores().read_atom_slots(slots);
  if (!records) return std::unexpected(store_failure(std::move(records.error())));
  for (std::size_t i = 0; i < refs->size(); ++i) {
    const core::KeyRecord& record = (*records)[i];
    out.push_back(holds(record, (*refs)[i]) ? std::optional<crypto::WrappedKey>(record.wrapped_key) : std::nullopt);
  }
  return out;
}

Result<std::vector<bool>> read_atom_key_records_from_file(core::Database& database, std::span<const sql::Row> rows,
                                                          std::size_t slot_column, std::size_t gen_column) {
  auto refs = bindings_of(rows, slot_column, gen_column);
  if (!refs) return std::unexpected(std::move(refs.error()));
  std::vector<bool> out;
  if (refs->empty()) return out;
  std::vector<std::uint32_t> slots;
  for (const AtomKeyRef& ref : *refs) slots.push_back(ref.key_slot);
  auto lookups = database.key_stores().read_atom_slots_each(slots);
  if (!lookups) return std::unexpected(store_failure(std::move(lookups.error())));
  for (std::size_t i = 0; i < refs->size(); ++i) {
    auto& lookup = (*lookups)[i];
    if (!lookup) return std::unexpected(store_failure(std::move(lookup.error())));
    out.push_back(holds(*lookup, (*refs)[i]));
  }
  return out;
}

}  // namespace roz::mem
