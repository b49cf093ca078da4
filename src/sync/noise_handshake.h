// The Noise state machine for the one protocol sync speaks,
// Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s: pattern "-> psk, e  <- e, ee",
// empty prologue, no static keys, empty payloads, so each handshake
// message is a 32-byte ephemeral key and a 16-byte tag. X25519,
// ChaCha20-Poly1305 and BLAKE2s-256 come from OpenSSL; the symmetric
// state, HKDF and the split are ours.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/secret.h"

namespace roz::sync {

inline constexpr std::string_view kNoiseProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseHandshakeMessage = 48;  // either message: the ephemeral key and a tag

using NoiseKey = std::array<std::uint8_t, 32>;

// One direction of the transport: a key and its message counter.
class CipherState {
 public:
  CipherState() = default;
  CipherState(const NoiseKey& key) : key_(key), has_key_(true) {}  // NOLINT
  ~CipherState();
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  // Plaintext plus the tag, under the next nonce.
  std::expected<std::vector<std::uint8_t>, std::string> encrypt(std::span<const std::uint8_t> ad,
                                                                std::span<const std::uint8_t> plaintext);
  // The nonce advances only when the tag verifies.
  std::expected<std::vector<std::uint8_t>, std::string> decrypt(std::span<const std::uint8_t> ad,
                                                                std::span<const std::uint8_t> ciphertext);

 private:
  NoiseKey key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

struct TransportKeys {
  CipherState send;
  CipherState recv;
};

class NoiseHandshake {
 public:
  static std::expected<NoiseHandshake, std::string> initiator(std::span<const std::uint8_t, 32> psk);
  static std::expected<NoiseHandshake, std::string> responder(std::span<const std::uint8_t, 32> psk);
  ~NoiseHandshake();
  NoiseHandshake(NoiseHandshake&&) noexcept = default;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept = default;

  // The next handshake message of this side (empty payload).
  std::expected<std::vector<std::uint8_t>, std::string> write_message();
  // The peer's handshake message; its payload must authenticate.
  std::expected<void, std::string> read_message(std::span<const std::uint8_t> message);
  bool finished() const { return step_ == 2; }
  // After both messages.
  std::expected<TransportKeys, std::string> split();

 private:
  NoiseHandshake(bool initiator, std::span<const std::uint8_t, 32> psk);
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  void mix_key_and_hash(std::span<const std::uint8_t> ikm);
  std::expected<void, std::string> generate_ephemeral();
  std::expected<NoiseKey, std::string> dh() const;

  bool initiator_;
  int step_ = 0;
  NoiseKey h_{};
  NoiseKey ck_{};
  CipherState cipher_;
  NoiseKey psk_{};
  NoiseKey e_private_{};
  NoiseKey e_public_{};
  NoiseKey re_{};
};

}  // namespace roz::sync
