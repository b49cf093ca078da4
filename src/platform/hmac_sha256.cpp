#include "platform/hmac_sha256.h"

// The one-block SHA-256 interface is the only one with a state that can be
// copied without allocating; OpenSSL 3 marks it deprecated in favour of
// EVP, whose per-context set-up costs more than hashing a short message.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <cpuid.h>
#include <immintrin.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/fatal.h"
#include "platform/secret.h"

namespace roz::platform {
namespace {

static_assert(sizeof(SHA256_CTX) == HmacSha256::kStateSize);
static_assert(alignof(SHA256_CTX) <= alignof(std::uint64_t));

constexpr std::size_t kBlock = 64;

SHA256_CTX* ctx(auto& state) { return reinterpret_cast<SHA256_CTX*>(state.data()); }
const SHA256_CTX* ctx(const auto& state) { return reinterpret_cast<const SHA256_CTX*>(state.data()); }

// The SHA instructions and the SSE4.1 shuffles around them.
bool detect_sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool sse41 = (c & bit_SSE4_1) != 0 && (c & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return sse41 && (b & bit_SHA) != 0;
}

bool has_sha_instructions() {
  static const bool flag = detect_sha_instructions();
  return flag;
}

alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

using Words = std::uint32_t[8];

// `blocks` 64-byte blocks of each of two streams compressed into their
// state words, the two streams' rounds interleaved so that each fills the
// other's waits on the round instruction's latency.
__attribute__((target("sha,sse4.1"))) void compress_two(Words* h, const std::uint8_t* const data[2],
                                                        std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The round instruction takes the state as ABEF and CDGH.
  __m128i abef[2];
  __m128i cdgh[2];
  for (std::size_t n = 0; n < 2; ++n) {
    const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[n][0])), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[n][4])), 0x1B);
    abef[n] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[n] = _mm_blend_epi16(efgh, cdab, 0xF0);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    __m128i saved_abef[2];
    __m128i saved_cdgh[2];
    // Message words 4g..4g+3 of group g, in a ring of the last four groups.
    __m128i w[2][4];
    for (std::size_t n = 0; n < 2; ++n) {
      saved_abef[n] = abef[n];
      saved_cdgh[n] = cdgh[n];
      for (std::size_t j = 0; j < 4; ++j) {
        w[n][j] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[n] + kBlock * b + 16 * j)), byte_swap);
      }
    }
#pragma GCC unroll 16
    for (std::size_t g = 0; g < 16; ++g) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g));
#pragma GCC unroll 2
      for (std::size_t n = 0; n < 2; ++n) {
        if (g >= 4) {
          const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[n][g % 4], w[n][(g + 1) % 4]),
                                                _mm_alignr_epi8(w[n][(g + 3) % 4], w[n][(g + 2) % 4], 4));
          w[n][g % 4] = _mm_sha256msg2_epu32(partial, w[n][(g + 3) % 4]);
        }
        __m128i wk = _mm_add_epi32(w[n][g % 4], k);
        cdgh[n] = _mm_sha256rnds2_epu32(cdgh[n], abef[n], wk);
        wk = _mm_shuffle_epi32(wk, 0x0E);
        abef[n] = _mm_sha256rnds2_epu32(abef[n], cdgh[n], wk);
      }
    }
    for (std::size_t n = 0; n < 2; ++n) {
      abef[n] = _mm_add_epi32(abef[n], saved_abef[n]);
      cdgh[n] = _mm_add_epi32(cdgh[n], saved_cdgh[n]);
    }
  }
  for (std::size_t n = 0; n < 2; ++n) {
    const __m128i feba = _mm_shuffle_epi32(abef[n], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[n], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[n][0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[n][4]), _mm_alignr_epi8(dchg, feba, 8));
  }
}

// The last blocks of a message: its `rest` bytes, the 0x80 marker, zeros
// and the bit length of everything hashed, big-endian; one or two blocks.
std::size_t pad_into(std::uint8_t (&out)[2 * kBlock], std::span<const std::uint8_t> rest, std::uint64_t total_bytes) {
  const std::size_t blocks = rest.size() + 9 <= kBlock ? 1 : 2;
  std::memset(out, 0, sizeof out);
  if (!rest.empty()) std::memcpy(out, rest.data(), rest.size());
  out[rest.size()] = 0x80;
  const std::uint64_t bits = total_bytes * 8;
  for (std::size_t i = 0; i < 8; ++i) out[blocks * kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return blocks;
}

void digest_of(const Words& h, Sha256Digest& out) {
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  }
}

void absorb(auto& state, const void* data, std::size_t size) {
  check(SHA256_Update(ctx(state), data, size) == 1, "hmac_sha256: update failed");
}

void start_padded(auto& state, const std::array<std::uint8_t, kBlock>& key_block, std::uint8_t pad) {
  std::array<std::uint8_t, kBlock> padded;
  for (std::size_t i = 0; i < kBlock; ++i) padded[i] = key_block[i] ^ pad;
  check(SHA256_Init(ctx(state)) == 1, "hmac_sha256: init failed");
  absorb(state, padded.data(), padded.size());
  secure_wipe(padded.data(), padded.size());
}

}  // namespace

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) {
  // A key longer than a block is replaced by its hash, per the definition.
  std::array<std::uint8_t, kBlock> key_block{};
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::memcpy(key_block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(key_block.data(), key.data(), key.size());
  }
  start_padded(keyed_inner_, key_block, 0x36);
  start_padded(keyed_outer_, key_block, 0x5c);
  secure_wipe(key_block.data(), key_block.size());
  inner_ = keyed_inner_;
}

HmacSha256::~HmacSha256() {
  secure_wipe(keyed_inner_.data(), sizeof(keyed_inner_));
  secure_wipe(keyed_outer_.data(), sizeof(keyed_outer_));
  secure_wipe(inner_.data(), sizeof(inner_));
}

HmacSha256& HmacSha256::restart() {
  inner_ = keyed_inner_;
  return *this;
}

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) absorb(inner_, data.data(), data.size());
  return *this;
}

HmacSha256& HmacSha256::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest HmacSha256::finalize() {
  Sha256Digest inner_digest;
  check(SHA256_Final(inner_digest.data(), ctx(inner_)) == 1, "hmac_sha256: finalize failed");
  State outer = keyed_outer_;
  absorb(outer, inner_digest.data(), inner_digest.size());
  Sha256Digest tag;
  check(SHA256_Final(tag.data(), ctx(outer)) == 1, "hmac_sha256: finalize failed");
  secure_wipe(outer.data(), sizeof(outer));
  return tag;
}

std::array<Sha256Digest, 2> HmacSha256::tag_two(Parts a, Parts b) const {
  std::array<Sha256Digest, 2> tags;
  const std::size_t head = a.head.size();
  const bool one_shape = head == b.head.size() && a.body.size() == b.body.size();
  if (!has_sha_instructions() || !one_shape || head >= kBlock || head + a.body.size() < kBlock) {
    for (std::size_t n = 0; n < 2; ++n) {
      const Parts& m = n == 0 ? a : b;
      HmacSha256 mac(*this);
      tags[n] = mac.restart().update(m.head).update(m.body).finalize();
    }
    return tags;
  }
  // Both states start from the keyed ones, whose key block is absorbed.
  Words h[2];
  std::uint8_t first[2][kBlock];
  std::uint8_t last[2][2 * kBlock];
  const std::size_t lead = kBlock - head;
  const std::size_t whole = (a.body.size() - lead) / kBlock;
  const std::size_t rest = a.body.size() - lead - whole * kBlock;
  const std::uint64_t inner_bytes = kBlock + head + a.body.size();
  std::size_t last_blocks = 0;
  for (std::size_t n = 0; n < 2; ++n) {
    const Parts& m = n == 0 ? a : b;
    std::memcpy(h[n], ctx(keyed_inner_)->h, sizeof h[n]);
    if (head != 0) std::memcpy(first[n], m.head.data(), head);
    std::memcpy(first[n] + head, m.body.data(), lead);
    last_blocks = pad_into(last[n], m.body.subspan(lead + whole * kBlock, rest), inner_bytes);
  }
  const std::uint8_t* firsts[2] = {first[0], first[1]};
  compress_two(h, firsts, 1);
  const std::uint8_t* middles[2] = {a.body.data() + lead, b.body.data() + lead};
  compress_two(h, middles, whole);
  const std::uint8_t* lasts[2] = {last[0], last[1]};
  compress_two(h, lasts, last_blocks);
  // The outer hash: the keyed outer state over the inner digest.
  for (std::size_t n = 0; n < 2; ++n) {
    Sha256Digest inner;
    digest_of(h[n], inner);
    std::memcpy(h[n], ctx(keyed_outer_)->h, sizeof h[n]);
    pad_into(last[n], inner, kBlock + inner.size());
    secure_wipe(inner.data(), inner.size());
  }
  compress_two(h, lasts, 1);
  for (std::size_t n = 0; n < 2; ++n) digest_of(h[n], tags[n]);
  secure_wipe(h, sizeof h);
  secure_wipe(first, sizeof first);
  secure_wipe(last, sizeof last);
  return tags;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256(key).update(data).finalize();
}

}  // namespace roz::platform
