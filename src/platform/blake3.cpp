#include "platform/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/bytes.h"
#include "platform/secret.h"
#include "platform/worker_pool.h"

// The vector kernels are always inlined, so no vector crosses a call
// boundary and the ABI note about AVX arguments does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace roz::platform {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

// Message word order of each of the seven rounds: the fixed permutation
// applied round after round.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// The kernel below is written once for scalars and for GCC vector types
// (one chunk per lane); everything is forced inline so that each caller,
// including the AVX2 clone, compiles it with its own instruction set.
#define ROZ_B3_INLINE inline __attribute__((always_inline))

template <typename W>
ROZ_B3_INLINE W rotr(W x, int n) {
  return (x >> n) | (x << (32 - n));
}

typedef std::uint8_t U8x32 __attribute__((vector_size(32)));
typedef std::uint32_t U32x8 __attribute__((vector_size(32)));
typedef std::uint32_t U32x16 __attribute__((vector_size(64)));

// Rotations by whole bytes are one byte shuffle with AVX2 instead of two
// shifts and an OR.
template <typename W>
ROZ_B3_INLINE W rotr16(W x) {
  if constexpr (std::is_same_v<W, U32x8>) {
    const U8x32 idx = {2,  3,  0,  1,  6,  7,  4,  5,  10, 11, 8,  9,  14, 15, 12, 13,
                       18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29};
    return reinterpret_cast<W>(__builtin_shuffle(reinterpret_cast<U8x32>(x), idx));
  } else {
    return rotr<W>(x, 16);
  }
}

template <typename W>
ROZ_B3_INLINE W rotr8(W x) {
  if constexpr (std::is_same_v<W, U32x8>) {
    const U8x32 idx = {1,  2,  3,  0,  5,  6,  7,  4,  9,  10, 11, 8,  13, 14, 15, 12,
                       17, 18, 19, 16, 21, 22, 23, 20, 25, 26, 27, 24, 29, 30, 31, 28};
    return reinterpret_cast<W>(__builtin_shuffle(reinterpret_cast<U8x32>(x), idx));
  } else {
    return rotr<W>(x, 8);
  }
}

template <typename W>
ROZ_B3_INLINE void g(W* v, int a, int b, int c, int d, W mx, W my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr16<W>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = rotr<W>(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr8<W>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = rotr<W>(v[b] ^ v[c], 7);
}

template <std::size_t R, typename W>
ROZ_B3_INLINE void round_r(W* v, const W* m) {
  constexpr const std::uint8_t* s = kSchedule[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <typename W>
ROZ_B3_INLINE void rounds(W* v, const W* m) {
  round_r<0>(v, m);
  round_r<1>(v, m);
  round_r<2>(v, m);
  round_r<3>(v, m);
  round_r<4>(v, m);
  round_r<5>(v, m);
  round_r<6>(v, m);
}

inline void load_block(const std::uint8_t* block, std::uint32_t m[16]) {
  std::span<const std::uint8_t> bytes(block, kBlake3BlockLen);
  for (int i = 0; i < 16; ++i) m[i] = load_le<std::uint32_t>(bytes, 4 * static_cast<std::size_t>(i));
}

void compress_state(const std::uint32_t cv[8], const std::uint8_t block[kBlake3BlockLen],
                    std::uint8_t block_len, std::uint64_t counter, std::uint32_t flags,
                    std::uint32_t v[16]) {
  std::uint32_t m[16];
  load_block(block, m);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  rounds(v, m);
}

// Compression keeping only the new chaining value.
void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlake3BlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint32_t flags) {
  std::uint32_t v[16];
  compress_state(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// Rows to columns: rows[l] holds eight message words of lane l, and
// afterwards cols[w] holds word w of every lane. Three rounds of two-input
// shuffles (32-bit, then 64-bit interleaves, then 128-bit halves), which
// the AVX2 target turns into single unpack and permute instructions.
ROZ_B3_INLINE void transpose8(const U32x8 rows[8], U32x8 cols[8]) {
  const U32x8 lo32 = {0, 8, 1, 9, 4, 12, 5, 13};
  const U32x8 hi32 = {2, 10, 3, 11, 6, 14, 7, 15};
  const U32x8 lo64 = {0, 1, 8, 9, 4, 5, 12, 13};
  const U32x8 hi64 = {2, 3, 10, 11, 6, 7, 14, 15};
  const U32x8 lo128 = {0, 1, 2, 3, 8, 9, 10, 11};
  const U32x8 hi128 = {4, 5, 6, 7, 12, 13, 14, 15};
  U32x8 a[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = __builtin_shuffle(rows[2 * i], rows[2 * i + 1], lo32);
    a[2 * i + 1] = __builtin_shuffle(rows[2 * i], rows[2 * i + 1], hi32);
  }
  U32x8 b[8];
  for (int half = 0; half < 2; ++half) {
    const int base = 4 * half;
    b[base + 0] = __builtin_shuffle(a[base + 0], a[base + 2], lo64);
    b[base + 1] = __builtin_shuffle(a[base + 0], a[base + 2], hi64);
    b[base + 2] = __builtin_shuffle(a[base + 1], a[base + 3], lo64);
    b[base + 3] = __builtin_shuffle(a[base + 1], a[base + 3], hi64);
  }
  for (int w = 0; w < 4; ++w) {
    cols[w] = __builtin_shuffle(b[w], b[4 + w], lo128);
    cols[w + 4] = __builtin_shuffle(b[w], b[4 + w], hi128);
  }
}

// The 16 message words of one block for every lane: m[w][lane], lane l's
// block at at(l), or zeros when at(l) is null (nothing is read for it).
template <typename W, std::size_t Lanes, typename At>
ROZ_B3_INLINE void load_message(const At& at, W m[16]) {
  if constexpr (std::is_same_v<W, U32x16> && std::endian::native == std::endian::little) {
    // Lanes 0..7 and 8..15 transposed apart, then joined word by word.
    for (int half = 0; half < 2; ++half) {
      U32x8 cols[2][8];
      for (std::size_t group = 0; group < 2; ++group) {
        U32x8 rows[8];
        for (std::size_t row = 0; row < 8; ++row) {
          if (const std::uint8_t* block = at(8 * group + row)) {
            std::memcpy(&rows[row], block + 32 * half, 32);
          } else {
            rows[row] = U32x8{};
          }
        }
        transpose8(rows, cols[group]);
      }
      for (int w = 0; w < 8; ++w) {
        m[8 * half + w] =
            __builtin_shufflevector(cols[0][w], cols[1][w], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
      }
    }
  } else if constexpr (std::is_same_v<W, U32x8> && std::endian::native == std::endian::little) {
    for (int half = 0; half < 2; ++half) {
      U32x8 rows[8];
      for (std::size_t lane = 0; lane < 8; ++lane) {
        if (const std::uint8_t* block = at(lane)) {
          std::memcpy(&rows[lane], block + 32 * half, 32);
        } else {
          rows[lane] = U32x8{};
        }
      }
      transpose8(rows, m + 8 * half);
    }
  } else {
    for (int w = 0; w < 16; ++w) m[w] = W{};
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      const std::uint8_t* block = at(lane);
      if (block == nullptr) continue;
      const std::span<const std::uint8_t> bytes(block, kBlake3BlockLen);
      for (int w = 0; w < 16; ++w) m[w][lane] = load_le<std::uint32_t>(bytes, 4 * static_cast<std::size_t>(w));
    }
  }
}

constexpr std::size_t kMaxLanes = 16;
constexpr std::size_t kBlocksPerChunk = kBlake3ChunkLen / kBlake3BlockLen;

// One kernel call's work: lane l compresses the first blocks[l] blocks of
// the chunk at chunk[l], whose number in its message is counter[l]. A lane
// of all 16 blocks ends its chunk; a shorter one starts a trailing chunk
// whose last block stays pending. Lanes are independent, so they may come
// from different messages.
struct LaneBatch {
  const std::uint8_t* chunk[kMaxLanes];
  std::uint64_t counter[kMaxLanes];
  std::uint8_t blocks[kMaxLanes];
  std::size_t used = 0;
};

// Up to `Lanes` chunk runs at once, one per vector lane: chunks are
// independent until their chaining values meet in parent nodes. Lane l's
// chaining value after its blocks goes to out_cvs[l], for l below
// batch.used; the other lanes compute on zeros and are discarded.
template <typename W, std::size_t Lanes>
ROZ_B3_INLINE void hash_lanes(const std::uint32_t key[8], const LaneBatch& batch, std::uint32_t flags,
                              std::uint32_t out_cvs[][8]) {
  W cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = W{} + key[i];
  W counter_lo{};
  W counter_hi{};
  W lane_blocks{};
  std::size_t most = 0;
  std::size_t least = kBlocksPerChunk;
  for (std::size_t lane = 0; lane < batch.used; ++lane) {
    counter_lo[lane] = static_cast<std::uint32_t>(batch.counter[lane]);
    counter_hi[lane] = static_cast<std::uint32_t>(batch.counter[lane] >> 32);
    lane_blocks[lane] = batch.blocks[lane];
    most = std::max<std::size_t>(most, batch.blocks[lane]);
    least = std::min<std::size_t>(least, batch.blocks[lane]);
  }
  for (std::size_t block = 0; block < most; ++block) {
    W m[16];
    load_message<W, Lanes>(
        [&](std::size_t lane) -> const std::uint8_t* {
          return lane < batch.used && block < batch.blocks[lane] ? batch.chunk[lane] + block * kBlake3BlockLen
                                                                 : nullptr;
        },
        m);
    std::uint32_t block_flags = flags;
    if (block == 0) block_flags |= kChunkStart;
    if (block == kBlocksPerChunk - 1) block_flags |= kChunkEnd;
    W v[16];
    for (int i = 0; i < 8; ++i) v[i] = cv[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = W{} + kIv[i];
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = W{} + static_cast<std::uint32_t>(kBlake3BlockLen);
    v[15] = W{} + block_flags;
    rounds(v, m);
    if (block < least) {
      for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
    } else {
      // Lanes past their last block keep their chaining value.
      const auto live = (W{} + static_cast<std::uint32_t>(block)) < lane_blocks;
      for (int i = 0; i < 8; ++i) cv[i] = live ? v[i] ^ v[i + 8] : cv[i];
    }
  }
  for (std::size_t lane = 0; lane < batch.used; ++lane) {
    for (int i = 0; i < 8; ++i) out_cvs[lane][i] = cv[i][lane];
  }
}

// Up to `Lanes` parent nodes at once: lane l compresses the 64-byte block
// at blocks + 64 * l (two child chaining values) into out_cvs[l]. The whole
// message is loaded before anything is written, so out_cvs may be the
// start of `blocks` itself.
template <typename W, std::size_t Lanes>
ROZ_B3_INLINE void hash_parents(const std::uint32_t key[8], const std::uint8_t* blocks, std::size_t count,
                                std::uint32_t flags, std::uint32_t out_cvs[][8]) {
  W m[16];
  load_message<W, Lanes>(
      [&](std::size_t lane) { return lane < count ? blocks + lane * kBlake3BlockLen : nullptr; }, m);
  W v[16];
  for (int i = 0; i < 8; ++i) v[i] = W{} + key[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = W{} + kIv[i];
  v[12] = W{};
  v[13] = W{};
  v[14] = W{} + static_cast<std::uint32_t>(kBlake3BlockLen);
  v[15] = W{} + (flags | kParent);
  rounds(v, m);
  for (std::size_t lane = 0; lane < count; ++lane) {
    for (int i = 0; i < 8; ++i) out_cvs[lane][i] = v[i][lane] ^ v[i + 8][lane];
  }
}

typedef std::uint32_t U32x4 __attribute__((vector_size(16)));

void hash_lanes_x4(const std::uint32_t key[8], const LaneBatch& batch, std::uint32_t flags,
                   std::uint32_t out_cvs[][8]) {
  hash_lanes<U32x4, 4>(key, batch, flags, out_cvs);
}

void hash_parents_x4(const std::uint32_t key[8], const std::uint8_t* blocks, std::size_t count, std::uint32_t flags,
                     std::uint32_t out_cvs[][8]) {
  hash_parents<U32x4, 4>(key, blocks, count, flags, out_cvs);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void hash_lanes_x8_avx2(const std::uint32_t key[8], const LaneBatch& batch,
                                                         std::uint32_t flags, std::uint32_t out_cvs[][8]) {
  hash_lanes<U32x8, 8>(key, batch, flags, out_cvs);
}

__attribute__((target("avx2"))) void hash_parents_x8_avx2(const std::uint32_t key[8], const std::uint8_t* blocks,
                                                           std::size_t count, std::uint32_t flags,
                                                           std::uint32_t out_cvs[][8]) {
  hash_parents<U32x8, 8>(key, blocks, count, flags, out_cvs);
}

// The same eight lanes where 256-bit vectors can rotate in one instruction
// (the 12- and 7-bit rotations of every quarter round).
__attribute__((target("avx2,avx512f,avx512vl"))) void hash_lanes_x8_avx512vl(const std::uint32_t key[8],
                                                                              const LaneBatch& batch,
                                                                              std::uint32_t flags,
                                                                              std::uint32_t out_cvs[][8]) {
  hash_lanes<U32x8, 8>(key, batch, flags, out_cvs);
}

__attribute__((target("avx2,avx512f,avx512vl"))) void hash_parents_x8_avx512vl(const std::uint32_t key[8],
                                                                                const std::uint8_t* blocks,
                                                                                std::size_t count,
                                                                                std::uint32_t flags,
                                                                                std::uint32_t out_cvs[][8]) {
  hash_parents<U32x8, 8>(key, blocks, count, flags, out_cvs);
}

// Sixteen lanes in 512-bit vectors, which rotate in one instruction too.
__attribute__((target("avx512f"))) void hash_lanes_x16_avx512(const std::uint32_t key[8], const LaneBatch& batch,
                                                               std::uint32_t flags, std::uint32_t out_cvs[][8]) {
  hash_lanes<U32x16, 16>(key, batch, flags, out_cvs);
}

__attribute__((target("avx512f"))) void hash_parents_x16_avx512(const std::uint32_t key[8],
                                                                 const std::uint8_t* blocks, std::size_t count,
                                                                 std::uint32_t flags, std::uint32_t out_cvs[][8]) {
  hash_parents<U32x16, 16>(key, blocks, count, flags, out_cvs);
}
#endif

struct ChunkKernel {
  void (*lanes_fn)(const std::uint32_t*, const LaneBatch&, std::uint32_t, std::uint32_t (*)[8]);
  void (*parents)(const std::uint32_t*, const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t (*)[8]);
  std::size_t lanes;

  // Whole chunks of one message at `input`, counted from `first_counter`:
  // lanes 0..count-1 hash whole chunks into out_cvs; when `partial_blocks`
  // is not 0, lane `count` compresses only the first `partial_blocks`
  // blocks of the chunk after them (the start of the trailing chunk) into
  // `partial_cv`.
  void fn(const std::uint32_t key[8], const std::uint8_t* input, std::size_t count, std::size_t partial_blocks,
          std::uint64_t first_counter, std::uint32_t flags, std::uint32_t out_cvs[][8],
          std::uint32_t partial_cv[8]) const {
    LaneBatch batch;
    batch.used = count + (partial_blocks > 0 ? 1 : 0);
    for (std::size_t lane = 0; lane < batch.used; ++lane) {
      batch.chunk[lane] = input + lane * kBlake3ChunkLen;
      batch.counter[lane] = first_counter + lane;
      batch.blocks[lane] = static_cast<std::uint8_t>(lane < count ? kBlocksPerChunk : partial_blocks);
    }
    std::uint32_t cvs[kMaxLanes][8];
    lanes_fn(key, batch, flags, cvs);
    std::memcpy(out_cvs, cvs, count * sizeof cvs[0]);
    if (partial_blocks > 0) std::memcpy(partial_cv, cvs[count], sizeof cvs[0]);
  }
};

// Every kernel this CPU can run, the portable one first, the widest last.
std::vector<ChunkKernel> usable_kernels() {
  std::vector<ChunkKernel> kernels{{hash_lanes_x4, hash_parents_x4, 4}};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) kernels.push_back({hash_lanes_x8_avx2, hash_parents_x8_avx2, 8});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512vl")) {
    kernels.push_back({hash_lanes_x8_avx512vl, hash_parents_x8_avx512vl, 8});
  }
  if (__builtin_cpu_supports("avx512f")) kernels.push_back({hash_lanes_x16_avx512, hash_parents_x16_avx512, 16});
#endif
  return kernels;
}

// Whole chunks hashed as one subtree at most: 64 KiB.
constexpr std::size_t kSubtreeChunks = 64;

// The chaining value of the subtree of `n` whole chunks (a power of two, at
// least 2) starting at chunk `counter`: the chunks' chaining values in
// batches, then each level of parents in batches. Chaining values lie back
// to back, so two neighbours are their parent's block as they are (on a
// little-endian host, the only one that takes this way).
void subtree_cv(const ChunkKernel& kernel, const std::uint32_t key[8], std::uint32_t flags, const std::uint8_t* input,
                std::size_t n, std::uint64_t counter, std::uint32_t out[8]) {
  std::uint32_t cvs[kSubtreeChunks][8];
  std::uint32_t unused[8];
  for (std::size_t done = 0; done < n; done += kernel.lanes) {
    const std::size_t count = std::min(kernel.lanes, n - done);
    kernel.fn(key, input + done * kBlake3ChunkLen, count, 0, counter + done, flags, cvs + done, unused);
  }
  for (std::size_t width = n; width > 1; width /= 2) {
    for (std::size_t done = 0; done < width / 2; done += kernel.lanes) {
      const std::size_t count = std::min(kernel.lanes, width / 2 - done);
      kernel.parents(key, reinterpret_cast<const std::uint8_t*>(cvs[2 * done]), count, flags, cvs + done);
    }
  }
  std::memcpy(out, cvs[0], 32);
}

const std::vector<ChunkKernel>& kernels() {
  static const std::vector<ChunkKernel> all = usable_kernels();
  return all;
}

// The kernel tests asked for, or none (the widest).
std::atomic<int> forced_kernel{-1};

// The kernel for a batch of up to `chunks` chunks: the widest, or the one
// before it when the widest would run more than eight lanes mostly empty
// (a page's seven chunks and its tail, say).
ChunkKernel chunk_kernel(std::size_t chunks) {
  const int forced = forced_kernel.load(std::memory_order_relaxed);
  const std::vector<ChunkKernel>& all = kernels();
  if (forced >= 0) return all[static_cast<std::size_t>(forced)];
  if (all.size() > 1 && all.back().lanes > 8 && chunks < all.back().lanes) return all[all.size() - 2];
  return all.back();
}

void key_words(std::span<const std::uint8_t, kBlake3KeyLen> key, std::uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = load_le<std::uint32_t>(key, 4 * static_cast<std::size_t>(i));
}

void parent_block(const std::uint32_t left[8], const std::uint32_t right[8],
                  std::uint8_t block[kBlake3BlockLen]) {
  std::span<std::uint8_t> out(block, kBlake3BlockLen);
  for (int i = 0; i < 8; ++i) {
    store_le<std::uint32_t>(out, 4 * static_cast<std::size_t>(i), left[i]);
    store_le<std::uint32_t>(out, 32 + 4 * static_cast<std::size_t>(i), right[i]);
  }
}

}  // namespace

// The inputs of one pending compression: either the last block of the
// current chunk or the parent node above it. Compressing it with ROOT gives
// the output; without ROOT, a chaining value.
struct Blake3Hasher::Output {
  std::uint32_t cv[8];
  std::uint8_t block[kBlake3BlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::memcpy(out, cv, sizeof cv);
    compress_in_place(out, block, block_len, counter, flags);
  }
};

Blake3Hasher::Blake3Hasher() : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const std::uint32_t key[8], std::uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  reset();
}

Blake3Hasher::~Blake3Hasher() { secure_wipe(key_, sizeof key_); }

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, kBlake3KeyLen> key) {
  std::uint32_t words[8];
  key_words(key, words);
  Blake3Hasher hasher(words, kKeyedHash);
  secure_wipe(words, sizeof words);
  return hasher;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  const Blake3Digest context_key = context_hasher.finalize();
  std::uint32_t words[8];
  key_words(context_key, words);
  return Blake3Hasher(words, kDeriveKeyMaterial);
}

void Blake3Hasher::reset() {
  std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
  chunk_counter_ = 0;
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
  cv_stack_len_ = 0;
}

// Merges completed subtrees: after `total_chunks` chunks, the stack holds one
// chaining value per set bit of the count. `cv` covers 2^level chunks that
// end at `total_chunks`, which they are aligned to. Called only when more
// input follows, so none of these merges can be the root.
void Blake3Hasher::push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks, int level) {
  total_chunks >>= level;
  std::uint32_t merged[8];
  std::memcpy(merged, cv, sizeof merged);
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    std::uint8_t block[kBlake3BlockLen];
    parent_block(cv_stack_[cv_stack_len_], merged, block);
    std::memcpy(merged, key_, sizeof merged);
    compress_in_place(merged, block, kBlake3BlockLen, 0, flags_ | kParent);
    total_chunks >>= 1;
  }
  std::memcpy(cv_stack_[cv_stack_len_], merged, sizeof merged);
  ++cv_stack_len_;
}

void Blake3Hasher::finish_chunk_into_stack() {
  const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
  std::uint32_t cv[8];
  std::memcpy(cv, chunk_cv_, sizeof cv);
  compress_in_place(cv, block_, block_len_, chunk_counter_, flags_ | start | kChunkEnd);
  ++chunk_counter_;
  push_chunk_cv(cv, chunk_counter_);
  std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Adds bytes to the current chunk, which must have room for them. A full
// block is compressed only once another byte arrives: the last block of a
// chunk takes the CHUNK_END flag.
void Blake3Hasher::absorb_in_chunk(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (block_len_ == kBlake3BlockLen) {
      const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
      compress_in_place(chunk_cv_, block_, kBlake3BlockLen, chunk_counter_, flags_ | start);
      ++blocks_compressed_;
      block_len_ = 0;
      std::memset(block_, 0, sizeof block_);
    }
    // Whole blocks straight from the input while more input follows them.
    while (block_len_ == 0 && len > kBlake3BlockLen) {
      const std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
      compress_in_place(chunk_cv_, data, kBlake3BlockLen, chunk_counter_, flags_ | start);
      ++blocks_compressed_;
      data += kBlake3BlockLen;
      len -= kBlake3BlockLen;
    }
    const std::size_t take = std::min(len, kBlake3BlockLen - block_len_);
    std::memcpy(block_ + block_len_, data, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    data += take;
    len -= take;
  }
}

Blake3Hasher& Blake3Hasher::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A short head (a length prefix, say) before a long input would leave every
// chunk after it unaligned and the first one compressed block by block: the
// head and the input after it are joined in one batch's worth of chunks
// instead, as long as more input follows them. False when nothing was done.
bool Blake3Hasher::join_head(const std::uint8_t*& p, std::size_t& len) {
  const std::size_t head = block_len_;
  if (blocks_compressed_ != 0 || head == 0 || std::endian::native != std::endian::little) return false;
  const ChunkKernel kernel = chunk_kernel(kMaxLanes);
  const std::size_t batch = kernel.lanes * kBlake3ChunkLen;
  if (head + len <= batch) return false;
  alignas(64) std::uint8_t run[kMaxLanes * kBlake3ChunkLen];
  std::memcpy(run, block_, head);
  const std::size_t take = batch - head;
  std::memcpy(run + head, p, take);
  std::uint32_t cvs[kMaxLanes][8];
  std::uint32_t unused[8];
  kernel.fn(key_, run, kernel.lanes, 0, chunk_counter_, flags_, cvs, unused);
  for (std::size_t i = 0; i < kernel.lanes; ++i) {
    ++chunk_counter_;
    push_chunk_cv(cvs[i], chunk_counter_);
  }
  std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  p += take;
  len -= take;
  return true;
}

Blake3Hasher& Blake3Hasher::update_parallel(std::span<const std::uint8_t> data, WorkerPool& pool) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  if (buffered() > 0 && !join_head(p, len)) {
    const std::size_t take = std::min(len, kBlake3ChunkLen - buffered());
    update(std::span(p, take));
    p += take;
    len -= take;
    if (buffered() == kBlake3ChunkLen && len > 0) finish_chunk_into_stack();
  }
  // Whole subtrees, each aligned to its own size in the chunk count, as
  // long as input remains after them (the last chunk may be the root).
  struct Subtree {
    std::size_t offset;
    std::size_t chunks;
    std::uint64_t counter;
    std::uint32_t cv[8];
  };
  std::vector<Subtree> subtrees;
  if (std::endian::native == std::endian::little && buffered() == 0) {
    std::size_t offset = 0;
    std::uint64_t counter = chunk_counter_;
    while (len - offset > kBlake3ChunkLen) {
      const std::size_t whole = (len - offset - 1) / kBlake3ChunkLen;
      std::size_t n = std::bit_floor(std::min(whole, kSubtreeChunks));
      while (n > 1 && counter % n != 0) n /= 2;
      subtrees.push_back({offset, n, counter, {}});
      offset += n * kBlake3ChunkLen;
      counter += n;
    }
    const ChunkKernel kernel = chunk_kernel(kMaxLanes);
    pool.for_each(subtrees.size(), [&](std::uint64_t i) {
      Subtree& t = subtrees[i];
      subtree_cv(kernel, key_, flags_, p + t.offset, t.chunks, t.counter, t.cv);
    });
    for (const Subtree& t : subtrees) {
      chunk_counter_ += t.chunks;
      push_chunk_cv(t.cv, chunk_counter_, std::countr_zero(t.chunks));
    }
    p += offset;
    len -= offset;
  }
  return update(std::span(p, len));
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    const std::size_t chunk_len =
        static_cast<std::size_t>(blocks_compressed_) * kBlake3BlockLen + block_len_;
    if (chunk_len == kBlake3ChunkLen) {
      finish_chunk_into_stack();
      continue;
    }
    if (chunk_len > 0 && join_head(p, len)) continue;
    if (chunk_len == 0 && len > kBlake3ChunkLen) {
      // Whole chunks in batches, as long as input remains after them (the
      // last chunk may be the root and must stay in the chunk state). A
      // batch with a free lane also starts the trailing chunk, up to its
      // last block.
      while (len > kBlake3ChunkLen) {
        const std::size_t whole = (len - 1) / kBlake3ChunkLen;
        // The trailing chunk may take a lane too.
        const ChunkKernel kernel = chunk_kernel(whole + 1);
        // A whole subtree when the input and the chunk count allow one
        // at least a batch wide.
        std::size_t n = std::bit_floor(std::min(whole, kSubtreeChunks));
        while (n > 1 && chunk_counter_ % n != 0) n /= 2;
        if (std::endian::native == std::endian::little && n >= 2 * kernel.lanes) {
          std::uint32_t cv[8];
          subtree_cv(kernel, key_, flags_, p, n, chunk_counter_, cv);
          chunk_counter_ += n;
          push_chunk_cv(cv, chunk_counter_, std::countr_zero(n));
          p += n * kBlake3ChunkLen;
          len -= n * kBlake3ChunkLen;
          continue;
        }
        // Otherwise one batch, no further than the next batch boundary of
        // the chunk count, so that subtrees can follow.
        const std::size_t to_boundary = kernel.lanes - chunk_counter_ % kernel.lanes;
        const std::size_t count = std::min({kernel.lanes, whole, to_boundary});
        const std::size_t rest = len - count * kBlake3ChunkLen;
        const std::size_t partial_blocks =
            count < kernel.lanes && rest <= kBlake3ChunkLen ? (rest - 1) / kBlake3BlockLen : 0;
        std::uint32_t cvs[kMaxLanes][8];
        std::uint32_t partial_cv[8];
        kernel.fn(key_, p, count, partial_blocks, chunk_counter_, flags_, cvs, partial_cv);
        for (std::size_t i = 0; i < count; ++i) {
          ++chunk_counter_;
          push_chunk_cv(cvs[i], chunk_counter_);
        }
        p += count * kBlake3ChunkLen;
        len -= count * kBlake3ChunkLen;
        if (partial_blocks > 0) {
          std::memcpy(chunk_cv_, partial_cv, sizeof chunk_cv_);
          blocks_compressed_ = static_cast<std::uint8_t>(partial_blocks);
          p += partial_blocks * kBlake3BlockLen;
          len -= partial_blocks * kBlake3BlockLen;
        }
      }
      continue;
    }
    const std::size_t take = std::min(len, kBlake3ChunkLen - chunk_len);
    absorb_in_chunk(p, take);
    p += take;
    len -= take;
  }
  return *this;
}

Blake3Hasher::Output Blake3Hasher::current_output() const {
  Output out;
  std::memcpy(out.cv, chunk_cv_, sizeof out.cv);
  std::memcpy(out.block, block_, sizeof out.block);
  out.block_len = block_len_;
  out.counter = chunk_counter_;
  out.flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd;
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    std::uint32_t right[8];
    out.chaining_value(right);
    parent_block(cv_stack_[i - 1], right, out.block);
    std::memcpy(out.cv, key_, sizeof out.cv);
    out.block_len = kBlake3BlockLen;
    out.counter = 0;
    out.flags = flags_ | kParent;
  }
  return out;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest digest;
  finalize_xof(digest);
  return digest;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  const Output root = current_output();
  std::uint64_t counter = seek / kBlake3BlockLen;
  std::size_t skip = seek % kBlake3BlockLen;
  std::size_t written = 0;
  while (written < out.size()) {
    std::uint32_t v[16];
    compress_state(root.cv, root.block, root.block_len, counter, root.flags | kRoot, v);
    std::uint8_t block[kBlake3BlockLen];
    std::span<std::uint8_t> block_bytes(block);
    for (int i = 0; i < 8; ++i) {
      store_le<std::uint32_t>(block_bytes, 4 * static_cast<std::size_t>(i), v[i] ^ v[i + 8]);
      store_le<std::uint32_t>(block_bytes, 32 + 4 * static_cast<std::size_t>(i), v[i + 8] ^ root.cv[i]);
    }
    const std::size_t take = std::min(out.size() - written, kBlake3BlockLen - skip);
    std::memcpy(out.data() + written, block + skip, take);
    written += take;
    skip = 0;
    ++counter;
  }
}

std::size_t blake3_kernels_available() { return kernels().size(); }

void blake3_use_kernel_for_testing(std::optional<std::size_t> kernel) {
  forced_kernel.store(kernel && *kernel < kernels().size() ? static_cast<int>(*kernel) : -1,
                      std::memory_order_relaxed);
}

Blake3Digest blake3(std::span<const std::uint8_t> data) { return Blake3Hasher().update(data).finalize(); }

namespace {

// Parent nodes of several messages gathered into one kernel call; each
// result goes to its own chaining value.
class ParentBatch {
 public:
  ParentBatch(const ChunkKernel& kernel, std::uint32_t flags) : kernel_(kernel), flags_(flags) {}

  void add(const std::uint32_t left[8], const std::uint32_t right[8], std::uint32_t out[8]) {
    parent_block(left, right, blocks_ + used_ * kBlake3BlockLen);
    out_[used_] = out;
    if (++used_ == kernel_.lanes) flush();
  }

  void flush() {
    if (used_ == 0) return;
    std::uint32_t cvs[kMaxLanes][8];
    kernel_.parents(kIv, blocks_, used_, flags_, cvs);
    for (std::size_t i = 0; i < used_; ++i) std::memcpy(out_[i], cvs[i], sizeof cvs[i]);
    used_ = 0;
  }

 private:
  const ChunkKernel& kernel_;
  std::uint32_t flags_;
  alignas(64) std::uint8_t blocks_[kMaxLanes * kBlake3BlockLen];
  std::uint32_t* out_[kMaxLanes];
  std::size_t used_ = 0;
};

}  // namespace

// Every message of two chunks or more becomes a row of chaining values:
// its whole chunks and the start of its trailing chunk take lanes, in
// message order, then each trailing chunk ends on this thread (its last
// block may be short). The rows then shrink a tree level at a time, the
// pairs of every row in shared kernel calls and an odd last value carried
// up, which is the tree one message alone would build; a row's last pair
// is its root. Shorter messages, and ones long enough for subtrees of their
// own, are hashed alone.
void blake3_each(std::span<const std::span<const std::uint8_t>> messages, std::span<Blake3Digest> out) {
  struct Row {
    std::size_t message;
    std::size_t first;  // index of its first chaining value
    std::size_t width;
    std::size_t whole;
    std::size_t partial;  // blocks of the trailing chunk compressed in a lane
  };
  std::vector<Row> rows;
  std::size_t values = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::size_t len = messages[i].size();
    const std::size_t whole = len > kBlake3ChunkLen ? (len - 1) / kBlake3ChunkLen : 0;
    if (whole == 0 || whole > kMaxLanes) {
      out[i] = blake3(messages[i]);
      continue;
    }
    const std::size_t rest = len - whole * kBlake3ChunkLen;
    rows.push_back({i, values, whole + 1, whole, (rest - 1) / kBlake3BlockLen});
    values += whole + 1;
  }
  if (rows.empty()) return;
  std::vector<std::array<std::uint32_t, 8>> cvs(values);
  const ChunkKernel kernel = chunk_kernel(values);

  LaneBatch batch;
  std::size_t lane_value[kMaxLanes];
  const auto run = [&] {
    std::uint32_t got[kMaxLanes][8];
    kernel.lanes_fn(kIv, batch, 0, got);
    for (std::size_t lane = 0; lane < batch.used; ++lane) std::memcpy(cvs[lane_value[lane]].data(), got[lane], 32);
    batch.used = 0;
  };
  for (const Row& r : rows) {
    const std::uint8_t* m = messages[r.message].data();
    std::memcpy(cvs[r.first + r.whole].data(), kIv, 32);
    for (std::size_t c = 0; c <= r.whole; ++c) {
      const std::size_t blocks = c < r.whole ? kBlocksPerChunk : r.partial;
      if (blocks == 0) break;
      batch.chunk[batch.used] = m + c * kBlake3ChunkLen;
      batch.counter[batch.used] = c;
      batch.blocks[batch.used] = static_cast<std::uint8_t>(blocks);
      lane_value[batch.used] = r.first + c;
      if (++batch.used == kernel.lanes) run();
    }
  }
  if (batch.used > 0) run();

  for (const Row& r : rows) {
    const std::span<const std::uint8_t> m = messages[r.message];
    const std::size_t taken = r.whole * kBlake3ChunkLen + r.partial * kBlake3BlockLen;
    std::uint8_t block[kBlake3BlockLen] = {};
    std::memcpy(block, m.data() + taken, m.size() - taken);
    compress_in_place(cvs[r.first + r.whole].data(), block, static_cast<std::uint8_t>(m.size() - taken), r.whole,
                      (r.partial == 0 ? kChunkStart : 0) | kChunkEnd);
  }

  std::vector<std::array<std::uint32_t, 8>> roots(rows.size());
  ParentBatch inner(kernel, 0);
  ParentBatch top(kernel, kRoot);
  for (bool more = true; more;) {
    more = false;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      Row& r = rows[k];
      if (r.width == 2) {
        top.add(cvs[r.first].data(), cvs[r.first + 1].data(), roots[k].data());
        r.width = 1;
        continue;
      }
      if (r.width < 2) continue;
      // Every pair's block is copied out before the carried value lands on
      // one of them; results go below width / 2, where no pair reads.
      for (std::size_t p = 0; p < r.width / 2; ++p) {
        inner.add(cvs[r.first + 2 * p].data(), cvs[r.first + 2 * p + 1].data(), cvs[r.first + p].data());
      }
      if (r.width % 2 == 1) cvs[r.first + r.width / 2] = cvs[r.first + r.width - 1];
      r.width = (r.width + 1) / 2;
      more = true;
    }
    inner.flush();
  }
  top.flush();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    for (int i = 0; i < 8; ++i) store_le<std::uint32_t>(out[rows[k].message], 4 * static_cast<std::size_t>(i), roots[k][i]);
  }
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, kBlake3KeyLen> key,
                          std::span<const std::uint8_t> data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  return Blake3Hasher::derive_key(context).update(material).finalize();
}

}  // namespace roz::platform
