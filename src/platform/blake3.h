// BLAKE3: the tree hash behind content digests, Merkle hashes and derived
// identifiers.
//
// Input is cut into 1024-byte chunks, each compressed block by block into a
// chaining value; chaining values are merged pairwise into parent nodes, and
// the last node compressed carries the ROOT flag and yields the output (any
// length, 32 bytes by default). Three modes share the tree and differ only in
// the key words and flags: plain hashing (the fixed IV as key), keyed hashing
// (a 32-byte key) and key derivation (the context string is hashed first and
// its output keys the hashing of the key material).
//
// A `Blake3Hasher` is a plain value: copy it to fork a hash, update it
// incrementally in any split of the input, finalize it any number of times
// (finalizing does not consume it). It wipes its key words when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace roz::platform {

class WorkerPool;

inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3BlockLen = 64;
inline constexpr std::size_t kBlake3ChunkLen = 1024;

using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;

class Blake3Hasher {
 public:
  // Plain hashing.
  Blake3Hasher();
  static Blake3Hasher keyed(std::span<const std::uint8_t, kBlake3KeyLen> key);
  // Key derivation: `context` should be a fixed, application-chosen string.
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher(const Blake3Hasher&) = default;
  Blake3Hasher& operator=(const Blake3Hasher&) = default;
  ~Blake3Hasher();

  Blake3Hasher& update(std::span<const std::uint8_t> data);
  Blake3Hasher& update(std::string_view text);
  // As update(data), the same digest, with whole subtrees of a long input
  // hashed on the pool's threads at once.
  Blake3Hasher& update_parallel(std::span<const std::uint8_t> data, WorkerPool& pool);

  Blake3Digest finalize() const;
  // Extendable output: fills `out` with the output stream starting at byte
  // `seek`. The first 32 bytes from seek 0 equal `finalize()`.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Back to the empty input, keeping the mode and key.
  void reset();

 private:
  Blake3Hasher(const std::uint32_t key[8], std::uint32_t flags);

  struct Output;
  Output current_output() const;
  void push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks, int level = 0);
  void absorb_in_chunk(const std::uint8_t* data, std::size_t len);
  void finish_chunk_into_stack();
  bool join_head(const std::uint8_t*& p, std::size_t& len);
  // Bytes of the current chunk taken so far.
  std::size_t buffered() const { return static_cast<std::size_t>(blocks_compressed_) * kBlake3BlockLen + block_len_; }

  std::uint32_t key_[8];
  std::uint32_t flags_;
  // Current chunk.
  std::uint32_t chunk_cv_[8];
  std::uint64_t chunk_counter_;
  std::uint8_t block_[kBlake3BlockLen];
  std::uint8_t block_len_;
  std::uint8_t blocks_compressed_;
  // Chaining values of completed subtrees, largest first; 54 levels cover the
  // 2^64-byte input limit.
  std::uint8_t cv_stack_len_;
  std::uint32_t cv_stack_[54][8];
};

Blake3Digest blake3(std::span<const std::uint8_t> data);
// out[i] = blake3(messages[i]) for every i (out as long as messages). The
// messages' chunks share the vector lanes, so messages of a few chunks each
// (pages, say) fill a wide kernel that one of them alone leaves half empty.
void blake3_each(std::span<const std::span<const std::uint8_t>> messages, std::span<Blake3Digest> out);
Blake3Digest blake3_keyed(std::span<const std::uint8_t, kBlake3KeyLen> key,
                          std::span<const std::uint8_t> data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

// Whole chunks are hashed several at a time by the widest kernel the CPU
// offers. Tests run each kernel the CPU can run: kernel 0 is the portable
// four-lane one, the last the widest; nothing chosen means the widest.
std::size_t blake3_kernels_available();
void blake3_use_kernel_for_testing(std::optional<std::size_t> kernel);

}  // namespace roz::platform
