#include "platform/blake3.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"
#include "platform/secret.h"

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

// Works for scalars and for GCC vector types alike.
template <typename W>
inline W rotr(W x, int n) {
  return (x >> n) | (x << (32 - n));
}

template <typename W>
inline void g(W* v, int a, int b, int c, int d, W mx, W my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr<W>(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr<W>(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr<W>(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr<W>(v[b] ^ v[c], 7);
}

template <typename W>
inline void rounds(W* v, const W* m) {
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

inline void load_block(const std::uint8_t* block, std::uint32_t m[16]) {
  std::span<const std::uint8_t> bytes(block, kBlake3BlockLen);
  for (int i = 0; i < 16; ++i) m[i] = load_le<std::uint32_t>(bytes, 4 * i);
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

// Four whole chunks at once, one per vector lane: the chunks are
// independent until their chaining values meet in parent nodes, so this is
// where the hash runs wide.
typedef std::uint32_t U32x4 __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;

void hash_four_chunks(const std::uint32_t key[8], const std::uint8_t* input,
                      std::uint64_t first_counter, std::uint32_t flags,
                      std::uint32_t out_cvs[kLanes][8]) {
  U32x4 cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = U32x4{key[i], key[i], key[i], key[i]};
  U32x4 counter_lo;
  U32x4 counter_hi;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const std::uint64_t c = first_counter + lane;
    counter_lo[lane] = static_cast<std::uint32_t>(c);
    counter_hi[lane] = static_cast<std::uint32_t>(c >> 32);
  }
  const std::span<const std::uint8_t> bytes(input, kLanes * kBlake3ChunkLen);
  for (std::size_t block = 0; block < kBlake3ChunkLen / kBlake3BlockLen; ++block) {
    U32x4 m[16];
    for (int w = 0; w < 16; ++w) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        m[w][lane] = load_le<std::uint32_t>(
            bytes, lane * kBlake3ChunkLen + block * kBlake3BlockLen + 4 * static_cast<std::size_t>(w));
      }
    }
    std::uint32_t block_flags = flags;
    if (block == 0) block_flags |= kChunkStart;
    if (block == kBlake3ChunkLen / kBlake3BlockLen - 1) block_flags |= kChunkEnd;
    U32x4 v[16];
    for (int i = 0; i < 8; ++i) v[i] = cv[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = U32x4{kIv[i], kIv[i], kIv[i], kIv[i]};
    v[12] = counter_lo;
    v[13] = counter_hi;
    const auto len = static_cast<std::uint32_t>(kBlake3BlockLen);
    v[14] = U32x4{len, len, len, len};
    v[15] = U32x4{block_flags, block_flags, block_flags, block_flags};
    rounds(v, m);
    for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    for (int i = 0; i < 8; ++i) out_cvs[lane][i] = cv[i][lane];
  }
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
// chaining value per set bit of the count. Called only when more input
// follows, so none of these merges can be the root.
void Blake3Hasher::push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) {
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
    if (chunk_len == 0) {
      // Whole chunks, four at a time, as long as input remains after them.
      while (len > kLanes * kBlake3ChunkLen) {
        std::uint32_t cvs[kLanes][8];
        hash_four_chunks(key_, p, chunk_counter_, flags_, cvs);
        for (auto& cv : cvs) {
          ++chunk_counter_;
          push_chunk_cv(cv, chunk_counter_);
        }
        p += kLanes * kBlake3ChunkLen;
        len -= kLanes * kBlake3ChunkLen;
      }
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

Blake3Digest blake3(std::span<const std::uint8_t> data) { return Blake3Hasher().update(data).finalize(); }

Blake3Digest blake3_keyed(std::span<const std::uint8_t, kBlake3KeyLen> key,
                          std::span<const std::uint8_t> data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  return Blake3Hasher::derive_key(context).update(material).finalize();
}

}  // namespace roz::platform
