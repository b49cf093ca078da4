#include "mem/sealed_atom.h"

#include <bit>
#include <cstring>
#include <limits>

#include "crypto/seal.h"
#include "crypto/subkeys.h"
#include "mem/payload_escape.h"
#include "mem/payload_json.h"
#include "platform/bytes.h"
#include "platform/random.h"
#include "sql/json/json_reader.h"
#include "sql/types/utf8.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> refuse(std::string message) { return std::unexpected(MemoryError::invalid(std::move(message))); }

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

Result<void> encode_sealed_plaintext_into(std::span<const float> components, std::string_view text,
                                          std::string_view payload_json, platform::SecretBuffer& out) {
  constexpr std::size_t kMaxPart = std::numeric_limits<std::uint32_t>::max();
  if (components.size() > std::numeric_limits<std::uint16_t>::max()) return refuse("sealed atom embedding is too long");
  if (text.size() > kMaxPart) return refuse("sealed atom text is too long");
  if (payload_json.size() > kMaxPart) return refuse("sealed atom payload is too long");
  out.resize(10 + 4 * components.size() + text.size() + payload_json.size());
  std::span<std::uint8_t> b(out);
  std::size_t at = 0;
  platform::store_le<std::uint16_t>(b, at, static_cast<std::uint16_t>(components.size()));
  at += 2;
  for (float f : components) {
    platform::store_le<std::uint32_t>(b, at, std::bit_cast<std::uint32_t>(f));
    at += 4;
  }
  platform::store_le<std::uint32_t>(b, at, static_cast<std::uint32_t>(text.size()));
  at += 4;
  if (!text.empty()) std::memcpy(b.data() + at, text.data(), text.size());
  at += text.size();
  platform::store_le<std::uint32_t>(b, at, static_cast<std::uint32_t>(payload_json.size()));
  at += 4;
  if (!payload_json.empty()) std::memcpy(b.data() + at, payload_json.data(), payload_json.size());
  return {};
}

Result<platform::SecretBuffer> encode_sealed_plaintext(std::span<const float> components, std::string_view text,
                                                       std::string_view payload_json) {
  platform::SecretBuffer out;
  if (auto encoded = encode_sealed_plaintext_into(components, text, payload_json, out); !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }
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

UnwrappedAtomKeys::UnwrappedAtomKeys(AtomCiphers& ciphers, std::span<const std::optional<crypto::WrappedKey>> wrapped)
    : position_(wrapped.size()) {
  std::vector<std::uint8_t> present;
  present.reserve(wrapped.size() * crypto::kWrappedKeySize);
  std::size_t count = 0;
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    if (!wrapped[i]) continue;
    position_[i] = count++;
    present.insert(present.end(), wrapped[i]->begin(), wrapped[i]->end());
  }
  keys_.resize(count * platform::SecretKey::kSize);
  ok_ = std::make_unique<bool[]>(count);
  ciphers.wrap.unwrap_many(present, crypto::kWrappedKeySize, keys_, std::span(ok_.get(), count));
}

Result<crypto::KeyView> UnwrappedAtomKeys::at(std::size_t i) const {
  const std::size_t k = position_[i];
  if (!ok_[k]) return std::unexpected(MemoryError::from_storage(io::StorageError::KeyUnwrapFailed{}));
  return crypto::KeyView(keys_.data() + k * platform::SecretKey::kSize, platform::SecretKey::kSize);
}

void AtomCiphers::draw_atom_key(platform::SecretKey& out) {
  constexpr std::size_t kKey = platform::SecretKey::kSize;
  if (fresh_used_ == fresh_keys_.size()) {
    fresh_keys_.resize(kKeysPerDraw * kKey);
    platform::random_bytes(fresh_keys_);
    fresh_used_ = 0;
  }
  std::memcpy(out.mutable_bytes().data(), fresh_keys_.data() + fresh_used_, kKey);
  platform::secure_wipe(fresh_keys_.data() + fresh_used_, kKey);
  fresh_used_ += kKey;
}

platform::Drbg& AtomCiphers::nonces() {
  if (!nonces_) nonces_.emplace();
  return *nonces_;
}

std::vector<std::uint8_t> atom_seal_binding(const SealedRowFields& fields) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + fields.kind.size());
  out.push_back(fields.immutable ? 1 : 0);
  out.insert(out.end(), fields.kind.begin(), fields.kind.end());
  return out;
}

Result<SealedAtom> seal_atom(AtomCiphers& ciphers, std::uint64_t atom_id, const SealedRowFields& fields,
                             std::span<const float> components, std::string_view text, std::string_view payload_json) {
  if (auto encoded = encode_sealed_plaintext_into(components, text, payload_json, ciphers.plaintext); !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }
  platform::SecretKey atom_key;
  ciphers.draw_atom_key(atom_key);
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key.bytes());
  auto blob = crypto::seal::seal_bound(keys, atom_id, atom_seal_binding(fields), ciphers.plaintext, ciphers.nonces());
  if (!blob) {
    keys.zeroize();
    return std::unexpected(MemoryError::from_storage(std::move(blob.error())));
  }
  SealedAtom sealed{std::move(*blob), {}};
  ciphers.wrap.wrap(atom_key.bytes(), sealed.wrapped_key);
  keys.zeroize();
  return sealed;
}

Result<SealedAtom> seal_atom(const platform::SecretKey& atom_wrap_key, std::uint64_t atom_id,
                             const SealedRowFields& fields, std::span<const float> components, std::string_view text,
                             std::string_view payload_json) {
  auto plaintext = encode_sealed_plaintext(components, text, payload_json);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  platform::SecretKey atom_key;
  platform::random_bytes(atom_key.mutable_bytes());
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key.bytes());
  SealedAtom sealed{crypto::seal::seal_bound(keys, atom_id, atom_seal_binding(fields), *plaintext),
                    crypto::aes_kw_wrap(atom_wrap_key.bytes(), atom_key.bytes())};
  keys.zeroize();
  return sealed;
}

namespace {

// Into ciphers.plaintext.
Result<void> open_into(AtomCiphers& ciphers, crypto::KeyView atom_key, std::uint64_t atom_id,
                       std::span<const std::uint8_t> blob) {
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key);
  auto opened = crypto::seal::open_into(keys, atom_id, blob, ciphers.plaintext);
  keys.zeroize();
  if (!opened) return std::unexpected(MemoryError::from_storage(std::move(opened.error())));
  return {};
}

}  // namespace

Result<platform::SecretBuffer> open_sealed_plaintext(const platform::SecretKey& atom_wrap_key,
                                                     const crypto::WrappedKey& wrapped_key, std::uint64_t atom_id,
                                                     std::span<const std::uint8_t> blob) {
  AtomCiphers ciphers(atom_wrap_key);
  platform::SecretKey atom_key;
  if (!ciphers.wrap.unwrap(wrapped_key, atom_key.mutable_bytes())) {
    return std::unexpected(MemoryError::from_storage(io::StorageError::KeyUnwrapFailed{}));
  }
  if (auto opened = open_into(ciphers, atom_key.bytes(), atom_id, blob); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return std::move(ciphers.plaintext);
}

Result<OpenedAtom> open_sealed_atom(AtomCiphers& ciphers, crypto::KeyView atom_key, std::uint64_t atom_id,
                                    std::span<const std::uint8_t> blob) {
  if (auto opened = open_into(ciphers, atom_key, atom_id, blob); !opened) return std::unexpected(std::move(opened.error()));
  auto view = decode_sealed_plaintext(ciphers.plaintext);
  if (!view) return std::unexpected(std::move(view.error()));
  return open_plaintext_fields(*view);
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
  unescape_payload(*payload);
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
