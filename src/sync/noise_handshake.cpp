#include "sync/noise_handshake.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/out_of_memory.h"
#include "platform/random.h"

namespace roz::sync {
namespace {

constexpr std::size_t kHashLen = 32;
constexpr std::size_t kBlockLen = 64;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

NoiseKey blake2s(std::initializer_list<std::span<const std::uint8_t>> parts) {
  NoiseKey out{};
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  // Only memory can be short here: the handshake ends as any allocation failure.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) {
    throw platform::OutOfMemory({"out of memory while making a digest context"});
  }
  for (auto p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
  return out;
}

NoiseKey hmac(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kBlockLen> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  NoiseKey inner = blake2s({ipad, data});
  NoiseKey out = blake2s({opad, inner});
  platform::secure_wipe(ipad), platform::secure_wipe(opad), platform::secure_wipe(inner);
  return out;
}

// HKDF with the chaining key; `n` outputs of 32 bytes (2 or 3).
std::array<NoiseKey, 3> hkdf(const NoiseKey& ck, std::span<const std::uint8_t> ikm, int n) {
  std::array<NoiseKey, 3> out{};
  NoiseKey temp = hmac(ck, ikm);
  const std::uint8_t one = 1;
  out[0] = hmac(temp, {&one, 1});
  std::array<std::uint8_t, 33> buf{};
  for (int i = 1; i < n; ++i) {
    std::memcpy(buf.data(), out[i - 1].data(), 32);
    buf[32] = static_cast<std::uint8_t>(i + 1);
    out[i] = hmac(temp, buf);
  }
  platform::secure_wipe(temp), platform::secure_wipe(buf);
  return out;
}

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

std::expected<std::vector<std::uint8_t>, std::string> aead(bool seal, const NoiseKey& key, std::uint64_t n,
                                                           std::span<const std::uint8_t> ad,
                                                           std::span<const std::uint8_t> in) {
  if (!seal && in.size() < kNoiseTagSize) return std::unexpected(std::string("ciphertext shorter than its tag"));
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(std::string("cipher context unavailable"));
  const auto iv = nonce_bytes(n);
  const std::size_t body = seal ? in.size() : in.size() - kNoiseTagSize;
  std::vector<std::uint8_t> out(body + (seal ? kNoiseTagSize : 0));
  int len = 0;
  auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (init(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), iv.data()) != 1 ||
      (!ad.empty() && update(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (body > 0 && update(ctx.get(), out.data(), &len, in.data(), static_cast<int>(body)) != 1))
    return std::unexpected(std::string("cipher failure"));
  if (seal) {
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + body, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, out.data() + body) != 1)
      return std::unexpected(std::string("cipher failure"));
    return out;
  }
  std::array<std::uint8_t, kNoiseTagSize> tag{};
  std::memcpy(tag.data(), in.data() + body, kNoiseTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) != 1) {
    platform::secure_wipe(out);
    return std::unexpected(std::string("authentication failed"));
  }
  return out;
}

}  // namespace

CipherState::~CipherState() { platform::secure_wipe(key_); }
CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_) {
  platform::secure_wipe(other.key_);
  other.has_key_ = false;
}
CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    key_ = other.key_, has_key_ = other.has_key_, nonce_ = other.nonce_;
    platform::secure_wipe(other.key_);
    other.has_key_ = false;
  }
  return *this;
}

std::expected<std::vector<std::uint8_t>, std::string> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                                                           std::span<const std::uint8_t> plaintext) {
  if (!has_key_) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  if (nonce_ == UINT64_MAX) return std::unexpected(std::string("nonce exhausted"));
  auto out = aead(true, key_, nonce_, ad, plaintext);
  if (out) ++nonce_;
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                                                           std::span<const std::uint8_t> ciphertext) {
  if (!has_key_) return std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end());
  if (nonce_ == UINT64_MAX) return std::unexpected(std::string("nonce exhausted"));
  auto out = aead(false, key_, nonce_, ad, ciphertext);
  if (out) ++nonce_;
  return out;
}

NoiseHandshake::NoiseHandshake(bool initiator, std::span<const std::uint8_t, 32> psk) : initiator_(initiator) {
  // A name longer than the hash length is hashed into h.
  h_ = blake2s({{reinterpret_cast<const std::uint8_t*>(kNoiseProtocolName.data()), kNoiseProtocolName.size()}});
  ck_ = h_;
  mix_hash({});  // the empty prologue
  std::memcpy(psk_.data(), psk.data(), 32);
}

NoiseHandshake::~NoiseHandshake() {
  for (NoiseKey* k : {&h_, &ck_, &psk_, &e_private_, &e_public_, &re_}) platform::secure_wipe(*k);
}

std::expected<NoiseHandshake, std::string> NoiseHandshake::initiator(std::span<const std::uint8_t, 32> psk) {
  return NoiseHandshake(true, psk);
}
std::expected<NoiseHandshake, std::string> NoiseHandshake::responder(std::span<const std::uint8_t, 32> psk) {
  return NoiseHandshake(false, psk);
}

void NoiseHandshake::mix_hash(std::span<const std::uint8_t> data) { h_ = blake2s({h_, data}); }

void NoiseHandshake::mix_key(std::span<const std::uint8_t> ikm) {
  auto out = hkdf(ck_, ikm, 2);
  ck_ = out[0];
  cipher_ = CipherState(out[1]);
  for (auto& k : out) platform::secure_wipe(k);
}

void NoiseHandshake::mix_key_and_hash(std::span<const std::uint8_t> ikm) {
  auto out = hkdf(ck_, ikm, 3);
  ck_ = out[0];
  mix_hash(out[1]);
  cipher_ = CipherState(out[2]);
  for (auto& k : out) platform::secure_wipe(k);
}

std::expected<void, std::string> NoiseHandshake::generate_ephemeral() {
  platform::random_bytes(e_private_);
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, e_private_.data(), 32));
  std::size_t n = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), e_public_.data(), &n) != 1 || n != 32)
    return std::unexpected(std::string("X25519 key generation failed"));
  return {};
}

std::expected<NoiseKey, std::string> NoiseHandshake::dh() const {
  Owned<EVP_PKEY> own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, e_private_.data(), 32));
  Owned<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, re_.data(), 32));
  if (!own || !peer) return std::unexpected(std::string("X25519 key agreement failed"));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  NoiseKey shared{};
  std::size_t n = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != 32)
    return std::unexpected(std::string("X25519 key agreement failed"));
  return shared;
}

std::expected<std::vector<std::uint8_t>, std::string> NoiseHandshake::write_message() {
  const bool mine = initiator_ ? step_ == 0 : step_ == 1;
  if (!mine) return std::unexpected(std::string("handshake message out of turn"));
  if (initiator_) mix_key_and_hash(psk_);
  if (auto r = generate_ephemeral(); !r) return std::unexpected(r.error());
  std::vector<std::uint8_t> out(e_public_.begin(), e_public_.end());
  mix_hash(e_public_);
  mix_key(e_public_);  // the psk modifier
  if (!initiator_) {
    auto shared = dh();
    if (!shared) return std::unexpected(shared.error());
    mix_key(*shared);
    platform::secure_wipe(*shared);
  }
  auto tag = cipher_.encrypt(h_, {});
  if (!tag) return std::unexpected(tag.error());
  mix_hash(*tag);
  out.insert(out.end(), tag->begin(), tag->end());
  ++step_;
  return out;
}

std::expected<void, std::string> NoiseHandshake::read_message(std::span<const std::uint8_t> message) {
  const bool theirs = initiator_ ? step_ == 1 : step_ == 0;
  if (!theirs) return std::unexpected(std::string("handshake message out of turn"));
  if (message.size() < 32) return std::unexpected(std::string("handshake message too short"));
  if (!initiator_) mix_key_and_hash(psk_);
  std::memcpy(re_.data(), message.data(), 32);
  mix_hash(re_);
  mix_key(re_);
  if (initiator_) {
    auto shared = dh();
    if (!shared) return std::unexpected(shared.error());
    mix_key(*shared);
    platform::secure_wipe(*shared);
  }
  const auto rest = message.subspan(32);
  auto payload = cipher_.decrypt(h_, rest);
  if (!payload) return std::unexpected(payload.error());
  mix_hash(rest);
  ++step_;
  return {};
}

std::expected<TransportKeys, std::string> NoiseHandshake::split() {
  if (!finished()) return std::unexpected(std::string("handshake not finished"));
  auto out = hkdf(ck_, {}, 2);
  TransportKeys keys{initiator_ ? CipherState(out[0]) : CipherState(out[1]),
                     initiator_ ? CipherState(out[1]) : CipherState(out[0])};
  for (auto& k : out) platform::secure_wipe(k);
  return keys;
}

}  // namespace roz::sync
