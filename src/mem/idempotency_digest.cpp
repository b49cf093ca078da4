#include "mem/idempotency_digest.h"

#include <bit>

#include "io/labels.h"
#include "mem/payload_json.h"
#include "mem/remember.h"
#include "platform/blake3.h"

namespace roz::mem {

namespace {

// A growable message that zeroes itself (used bytes, then the whole
// capacity) before its storage is released.
class DigestMessage {
 public:
  DigestMessage() { bytes_.reserve(8); }
  ~DigestMessage() {
    platform::secure_wipe(bytes_.data(), bytes_.size());
    platform::secure_wipe(bytes_.data(), bytes_.capacity());
  }
  DigestMessage(const DigestMessage&) = delete;
  DigestMessage& operator=(const DigestMessage&) = delete;

  void u8(std::uint8_t v) { grow(1); bytes_.push_back(v); }
  void u32(std::uint32_t v) {
    grow(4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    grow(8);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void blob(std::string_view text) {
    u64(text.size());
    grow(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  void optional_time(const std::optional<std::int64_t>& t) {
    u8(t ? 1 : 0);
    if (t) i64(*t);
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  // Grows by copying into a fresh buffer and zeroing the old one, so no
  // reallocation leaves key bytes in freed memory.
  void grow(std::size_t extra) {
    if (bytes_.size() + extra <= bytes_.capacity()) return;
    std::vector<std::uint8_t> larger;
    larger.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + extra));
    larger.assign(bytes_.begin(), bytes_.end());
    platform::secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.swap(larger);
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::string idempotency_digest(const platform::SecretKey* mac_key, std::span<const std::uint8_t> message) {
  const platform::Blake3Digest digest =
      mac_key != nullptr ? platform::blake3_keyed(mac_key->bytes(), message) : platform::blake3(message);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string build_key_info(const platform::SecretKey* mac_key, std::string_view kind, std::string_view key) {
  DigestMessage message;
  message.blob(io::labels::kIdempotencyKeyDigest);
  message.blob(kind);
  message.blob(key);
  return idempotency_digest(mac_key, message.bytes());
}

std::string request_digest(const platform::SecretKey* mac_key, std::string_view key_mac, const AtomInput& atom,
                           std::string_view payload_json, std::span<const std::int64_t> sources,
                           const std::optional<sql::json::JsonValue>& evidence) {
  DigestMessage message;
  message.blob(io::labels::kIdempotencyRequestDigest);
  message.blob(key_mac);
  message.blob(atom.kind);
  message.blob(atom.text);
  message.blob(payload_json);
  message.f32(atom.score);
  message.f32(atom.confidence);
  message.optional_time(atom.created_at);
  message.optional_time(atom.expires_at);
  message.u8(atom.immutable ? 1 : 0);
  message.u8(atom.embedding ? 1 : 0);
  if (atom.embedding) {
    message.u64(atom.embedding->size());
    for (float component : *atom.embedding) message.f32(component);
  }
  message.u64(sources.size());
  for (std::int64_t source : sources) message.i64(source);
  std::string evidence_json;
  if (evidence) write_compact_json(*evidence, evidence_json);
  message.blob(evidence_json);
  return idempotency_digest(mac_key, message.bytes());
}

}  // namespace roz::mem
