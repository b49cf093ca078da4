#include "platform/frame_opener.h"

#include <cstring>
#include <utility>

#include "platform/fatal.h"
#include "platform/secret.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define ROZ_FRAME_OPENER_X86 1
#define ROZ_OPEN_TARGET \
  __attribute__((target("sha,aes,sse4.1,ssse3,vaes,avx512f,avx512bw,avx512dq,avx512vl")))
#endif

namespace roz::platform {
namespace {

constexpr std::size_t kBlock = 64;
// The tag covers the prefix and the ciphertext: 8184 bytes, 127 whole
// blocks and 56 bytes, so the length goes into a block of its own.
constexpr std::size_t kMessageSize = kFramePrefixSize + kFrameBodySize;
static_assert(kMessageSize % kBlock == 56);
constexpr std::size_t kWholeBlocks = kMessageSize / kBlock;  // 127
// The checksum covers body bytes 8..8160: 254 stripes of 32 bytes, then 24.
constexpr std::size_t kSumStart = 8;
constexpr std::size_t kStripes = (kFrameBodySize - kSumStart) / 32;  // 254
static_assert(kStripes == 2 * kWholeBlocks);

constexpr std::uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
std::uint64_t read64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // XXH64 reads little-endian words; x86 is little-endian
}
std::uint64_t sum_round(std::uint64_t acc, std::uint64_t input) { return rotl(acc + input * kPrime2, 31) * kPrime1; }
std::uint64_t sum_merge(std::uint64_t h, std::uint64_t v) { return (h ^ sum_round(0, v)) * kPrime1 + kPrime4; }

// XXH64 with seed 0 of a run of 32-byte stripes fed in order, then a tail
// of whole 8-byte words.
struct Checksum {
  std::uint64_t v[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  void stripe(const std::uint8_t* p) {
    v[0] = sum_round(v[0], read64(p));
    v[1] = sum_round(v[1], read64(p + 8));
    v[2] = sum_round(v[2], read64(p + 16));
    v[3] = sum_round(v[3], read64(p + 24));
  }
  std::uint64_t finish(std::uint64_t length, const std::uint8_t* tail, std::size_t words) const {
    std::uint64_t h = rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18);
    for (const std::uint64_t lane : v) h = sum_merge(h, lane);
    h += length;
    for (std::size_t i = 0; i < words; ++i) h = rotl(h ^ sum_round(0, read64(tail + 8 * i)), 27) * kPrime1 + kPrime4;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
  }
};

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}
std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

#ifdef ROZ_FRAME_OPENER_X86

// GCC 12's AVX-512 headers start several intrinsics from a register left
// undefined on purpose, and warn about it where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// SHA-256 state in the order the SHA instructions take it: A, B, E, F in
// one register, C, D, G, H in the other.
struct ShaState {
  __m128i abef;
  __m128i cdgh;
};

ROZ_OPEN_TARGET inline ShaState sha_load(const std::uint32_t h[8]) {
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  return {_mm_alignr_epi8(dcba, hgfe, 8), _mm_blend_epi16(hgfe, dcba, 0xF0)};
}

ROZ_OPEN_TARGET inline void sha_store(const ShaState& s, std::uint32_t h[8]) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// One compression of a 64-byte block.
ROZ_OPEN_TARGET inline void sha_block(ShaState& s, const std::uint8_t* block) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), swap);
  }
  const ShaState start = s;
#pragma GCC unroll 16
  for (int q = 0; q < 16; ++q) {
    if (q >= 4) {
      // W[t..t+3] from W[t-16], W[t-15], W[t-7] and W[t-2].
      __m128i next = _mm_sha256msg1_epu32(w[q % 4], w[(q + 1) % 4]);
      next = _mm_add_epi32(next, _mm_alignr_epi8(w[(q + 3) % 4], w[(q + 2) % 4], 4));
      w[q % 4] = _mm_sha256msg2_epu32(next, w[(q + 3) % 4]);
    }
    const __m128i k =
        _mm_add_epi32(w[q % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * q)));
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, k);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(k, 0x0E));
  }
  s.abef = _mm_add_epi32(s.abef, start.abef);
  s.cdgh = _mm_add_epi32(s.cdgh, start.cdgh);
}

ROZ_OPEN_TARGET void sha_compress(std::uint32_t h[8], const std::uint8_t* block) {
  ShaState s = sha_load(h);
  sha_block(s, block);
  sha_store(s, h);
}

ROZ_OPEN_TARGET inline __m128i expand_key(__m128i previous, __m128i assist) {
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  return _mm_xor_si128(previous, assist);
}

// The AES-256 key schedule. The round constant is an immediate, hence one
// step per constant.
ROZ_OPEN_TARGET void expand_aes256(const std::uint8_t* key, std::uint8_t* out) {
  __m128i rk[15];
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
#define ROZ_AES256_STEP(i, rcon)                                                                          \
  rk[i] = expand_key(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xFF)); \
  rk[(i) + 1] = expand_key(rk[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i], 0), 0xAA));
  ROZ_AES256_STEP(2, 0x01)
  ROZ_AES256_STEP(4, 0x02)
  ROZ_AES256_STEP(6, 0x04)
  ROZ_AES256_STEP(8, 0x08)
  ROZ_AES256_STEP(10, 0x10)
  ROZ_AES256_STEP(12, 0x20)
  rk[14] = expand_key(rk[12], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[13], 0x40), 0xFF));
#undef ROZ_AES256_STEP
  for (int i = 0; i < 15; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), rk[i]);
  secure_wipe(rk, sizeof rk);
}

// The 128-bit big-endian counter, kept as two native halves.
struct Counter {
  std::uint64_t high;
  std::uint64_t low;
  ROZ_OPEN_TARGET __m128i next() {
    const __m128i block =
        _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(low)), static_cast<long long>(__builtin_bswap64(high)));
    high += ++low == 0;
    return block;
  }
};

// Four consecutive counter values, one per 128-bit lane, each held as a
// native (low, high) pair so that the step is vector arithmetic: values
// built in scalar registers and moved over through memory would stall
// every block on a store that cannot be forwarded.
struct WideCounter {
  __m512i lanes;
  ROZ_OPEN_TARGET explicit WideCounter(Counter& counter) {
    alignas(64) std::uint64_t start[8];
    for (int i = 0; i < 4; ++i) {
      start[2 * i] = counter.low;
      start[2 * i + 1] = counter.high;
      counter.high += ++counter.low == 0;
    }
    lanes = _mm512_load_si512(start);
  }
  // The four blocks as AES takes them (big-endian), then the step by four.
  ROZ_OPEN_TARGET __m512i next() {
    constexpr long long kHigh = 0x0001020304050607LL;
    constexpr long long kLow = 0x08090a0b0c0d0e0fLL;
    const __m512i reverse = _mm512_set_epi64(kHigh, kLow, kHigh, kLow, kHigh, kLow, kHigh, kLow);
    const __m512i blocks = _mm512_shuffle_epi8(lanes, reverse);
    const __m512i four = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
    lanes = _mm512_add_epi64(lanes, four);
    // A low half below 4 has wrapped: carry into its high half.
    const __mmask8 wrapped = _mm512_mask_cmplt_epu64_mask(0x55, lanes, four);
    lanes = _mm512_mask_add_epi64(lanes, static_cast<__mmask8>(wrapped << 1), lanes, _mm512_set1_epi64(1));
    return blocks;
  }
};

// The 64 bytes at `in` XORed with four blocks of keystream: one register
// of four blocks, each round one instruction.
ROZ_OPEN_TARGET inline __m512i ctr_four(const __m512i* rk, WideCounter& counter, const std::uint8_t* in) {
  __m512i b = _mm512_xor_si512(counter.next(), rk[0]);
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) b = _mm512_aesenc_epi128(b, rk[r]);
  b = _mm512_aesenclast_epi128(b, rk[14]);
  return _mm512_xor_si512(b, _mm512_loadu_si512(in));
}

// The checksum's four accumulators in one register, fed from plaintext
// still in registers.
struct WideChecksum {
  __m256i v;
  ROZ_OPEN_TARGET WideChecksum() {
    const Checksum start;
    v = _mm256_set_epi64x(static_cast<long long>(start.v[3]), static_cast<long long>(start.v[2]),
                          static_cast<long long>(start.v[1]), static_cast<long long>(start.v[0]));
  }
  ROZ_OPEN_TARGET void stripe(__m512i words) {
    const __m256i input = _mm512_castsi512_si256(words);
    const __m256i p1 = _mm256_set1_epi64x(static_cast<long long>(kPrime1));
    const __m256i p2 = _mm256_set1_epi64x(static_cast<long long>(kPrime2));
    v = _mm256_mullo_epi64(_mm256_rol_epi64(_mm256_add_epi64(v, _mm256_mullo_epi64(input, p2)), 31), p1);
  }
  ROZ_OPEN_TARGET Checksum scalar() const {
    Checksum out;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.v), v);
    return out;
  }
};

// The same for two blocks, 32 bytes.
ROZ_OPEN_TARGET inline void ctr_two(const __m128i* rk, Counter& counter, const std::uint8_t* in,
                                    std::uint8_t* out) {
  __m128i b0 = _mm_xor_si128(counter.next(), rk[0]);
  __m128i b1 = _mm_xor_si128(counter.next(), rk[0]);
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) {
    b0 = _mm_aesenc_si128(b0, rk[r]);
    b1 = _mm_aesenc_si128(b1, rk[r]);
  }
  b0 = _mm_aesenclast_si128(b0, rk[14]);
  b1 = _mm_aesenclast_si128(b1, rk[14]);
  const auto* src = reinterpret_cast<const __m128i*>(in);
  auto* dst = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(dst, _mm_xor_si128(_mm_loadu_si128(src), b0));
  _mm_storeu_si128(dst + 1, _mm_xor_si128(_mm_loadu_si128(src + 1), b1));
}

ROZ_OPEN_TARGET FrameOpener::Opened open_x86(const std::uint32_t inner[8], const std::uint32_t outer[8],
                                             const std::uint8_t* round_keys, const std::uint8_t* prefix,
                                             const std::uint8_t* nonce, const std::uint8_t* cipher,
                                             std::uint8_t* body) {
  __m128i rk[15];
  __m512i wide[15];
  for (int i = 0; i < 15; ++i) {
    rk[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * i));
    alignas(64) std::uint8_t four[64];
    for (int j = 0; j < 4; ++j) std::memcpy(four + 16 * j, round_keys + 16 * i, 16);
    wide[i] = _mm512_load_si512(four);
    secure_wipe(four, sizeof four);
  }
  Counter counter{load_be64(nonce), load_be64(nonce + 8)};
  Counter tail_counter = counter;
  tail_counter.low += 4 * kWholeBlocks;
  tail_counter.high += tail_counter.low < counter.low;
  WideCounter wide_counter(counter);
  ShaState mac = sha_load(inner);
  WideChecksum wide_sum;

  // Message block k is prefix-and-ciphertext bytes 64k..64k+64: ciphertext
  // from 64k - 24. Beside it, ciphertext 64k..64k+64 is decrypted, which
  // completes checksum stripes 2k - 1 and 2k (body 8 + 32j..40 + 32j): the
  // last three words of the previous stretch and the first of this one,
  // then this one's words 1 to 4.
  std::uint8_t edge[kBlock];
  std::memcpy(edge, prefix, kFramePrefixSize);
  std::memcpy(edge + kFramePrefixSize, cipher, kBlock - kFramePrefixSize);
  __m512i previous = _mm512_setzero_si512();
  for (std::size_t k = 0; k < kWholeBlocks; ++k) {
    sha_block(mac, k == 0 ? edge : cipher + kBlock * k - kFramePrefixSize);
    const __m512i plain = ctr_four(wide, wide_counter, cipher + kBlock * k);
    _mm512_storeu_si512(body + kBlock * k, plain);
    if (k > 0) wide_sum.stripe(_mm512_alignr_epi64(plain, previous, 5));
    wide_sum.stripe(_mm512_alignr_epi64(plain, plain, 1));
    previous = plain;
  }
  Checksum sum = wide_sum.scalar();
  // The last 56 bytes of the message with the padding's first byte, then
  // the length block; the body's last 32 bytes, its last stripe and tail.
  constexpr std::size_t kTail = kMessageSize - kBlock * kWholeBlocks;
  std::memset(edge, 0, sizeof edge);
  std::memcpy(edge, cipher + kFrameBodySize - kTail, kTail);
  edge[kTail] = 0x80;
  sha_block(mac, edge);
  ctr_two(rk, tail_counter, cipher + kBlock * kWholeBlocks, body + kBlock * kWholeBlocks);
  std::memset(edge, 0, sizeof edge);
  store_be64(edge + 56, (kBlock + kMessageSize) * 8);
  sha_block(mac, edge);

  FrameOpener::Opened opened;
  std::uint32_t words[8];
  sha_store(mac, words);
  std::memset(edge, 0, sizeof edge);
  for (int i = 0; i < 8; ++i) store_be32(edge + 4 * i, words[i]);
  edge[32] = 0x80;
  store_be64(edge + 56, (kBlock + 32) * 8);
  std::memcpy(words, outer, sizeof words);
  sha_compress(words, edge);
  for (int i = 0; i < 8; ++i) store_be32(opened.tag.data() + 4 * i, words[i]);

  constexpr std::size_t kLastStripe = kSumStart + 32 * (kStripes - 1);
  sum.stripe(body + kLastStripe);
  opened.checksum = sum.finish(kFrameBodySize - kSumStart, body + kLastStripe + 32, 3);
  secure_wipe(rk, sizeof rk);
  secure_wipe(wide, sizeof wide);
  return opened;
}

#pragma GCC diagnostic pop

#endif

}  // namespace

bool FrameOpener::available() {
#ifdef ROZ_FRAME_OPENER_X86
  static const bool flag = [] {
    __builtin_cpu_init();
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    // The SHA extensions: leaf 7, EBX bit 29.
    const bool sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && ((ebx >> 29) & 1) != 0;
    return sha && __builtin_cpu_supports("aes") && __builtin_cpu_supports("vaes") &&
           __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  }();
  return flag;
#else
  return false;
#endif
}

FrameOpener::FrameOpener(std::span<const std::uint8_t, 32> data_key, std::span<const std::uint8_t, 32> mac_key) {
  check(available(), "FrameOpener: the processor lacks the SHA or vector AES instructions");
#ifdef ROZ_FRAME_OPENER_X86
  std::uint8_t pad[kBlock];
  for (const auto& [state, fill] : {std::pair{inner_, 0x36}, std::pair{outer_, 0x5c}}) {
    std::memset(pad, fill, sizeof pad);
    for (std::size_t i = 0; i < mac_key.size(); ++i) pad[i] ^= mac_key[i];
    std::memcpy(state, kSha256Init, sizeof kSha256Init);
    sha_compress(state, pad);
  }
  secure_wipe(pad, sizeof pad);
  expand_aes256(data_key.data(), round_keys_);
#endif
}

FrameOpener::~FrameOpener() {
  secure_wipe(inner_, sizeof inner_);
  secure_wipe(outer_, sizeof outer_);
  secure_wipe(round_keys_, sizeof round_keys_);
}

FrameOpener::Opened FrameOpener::open(std::span<const std::uint8_t, kFramePrefixSize> prefix,
                                      std::span<const std::uint8_t, 16> nonce,
                                      std::span<const std::uint8_t, kFrameBodySize> ciphertext,
                                      std::span<std::uint8_t, kFrameBodySize> body) const {
#ifdef ROZ_FRAME_OPENER_X86
  return open_x86(inner_, outer_, round_keys_, prefix.data(), nonce.data(), ciphertext.data(), body.data());
#else
  (void)prefix, (void)nonce, (void)ciphertext, (void)body;
  fatal("FrameOpener: not available on this processor");
#endif
}

}  // namespace roz::platform
