// Secrets in memory: wiping that the compiler cannot drop, storage kept out
// of core dumps and swap, and an owning fixed-size secret that wipes itself.
//
// `secure_wipe` writes zeros behind a compiler barrier, so the stores
// survive even when the buffer is about to be released.
// `allocate_secret` hands out storage on pages marked MADV_DONTDUMP and,
// where the locked-memory limit allows, locked with mlock (a refused lock is
// no failure), from pooled size classes up to 64 KiB; `release_secret` wipes
// it before giving it back. Every secret
// type below lives there. `SecretBytes<N>` has a single owner: it moves
// (leaving zeros behind) but does not copy implicitly; `clone()` makes a
// second owner on purpose. Its bytes are overwritten with zeros when it is
// released, and releasing it cannot fail. `SecretKey` is the 32-byte key
// every cipher and MAC takes. `SecretBuffer` is a byte vector whose storage
// is wiped whenever it is given back (on release and on every
// reallocation), for passphrases and decrypted content of any length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace roz::platform {

inline void secure_wipe(void* data, std::size_t size) {
  if (size == 0) return;
  std::memset(data, 0, size);
  // The barrier tells the compiler the zeros are read, so it cannot drop
  // the stores even when the buffer is about to be released.
  asm volatile("" : : "r"(data) : "memory");
}

inline void secure_wipe(std::span<std::uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }

// Storage of `size` bytes (at least one), zero-filled and 16-byte aligned;
// throws std::bad_alloc when the system has no memory, as operator new does.
void* allocate_secret(std::size_t size);
// Wipes and gives back storage from allocate_secret of the same size.
void release_secret(void* data, std::size_t size) noexcept;

template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t kSize = N;

  SecretBytes() : bytes_(static_cast<std::uint8_t*>(allocate_secret(N))) {}
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) : SecretBytes() {
    std::memcpy(bytes_, bytes.data(), N);
  }
  // A move copies into the new owner's own storage, so that the moved-from
  // value stays usable (as zeros) and no secret is ever outside that storage.
  SecretBytes(SecretBytes&& other) : SecretBytes() {
    std::memcpy(bytes_, other.bytes_, N);
    other.wipe();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      std::memcpy(bytes_, other.bytes_, N);
      other.wipe();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { release_secret(bytes_, N); }

  SecretBytes clone() const { return SecretBytes(bytes()); }

  std::span<const std::uint8_t, N> bytes() const { return std::span<const std::uint8_t, N>(bytes_, N); }
  std::span<std::uint8_t, N> mutable_bytes() { return std::span<std::uint8_t, N>(bytes_, N); }
  void wipe() { secure_wipe(bytes_, N); }

 private:
  std::uint8_t* bytes_;
};

using SecretKey = SecretBytes<32>;

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_secret(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_secret(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBuffer = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace roz::platform
