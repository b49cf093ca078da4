// Secrets in memory: wiping that the compiler cannot drop, and an owning
// fixed-size secret that wipes itself.
//
// `secure_wipe` writes zeros one byte at a time through a volatile pointer,
// so the stores survive even when the buffer is about to be released.
// `SecretBytes<N>` has a single owner: it moves (leaving zeros behind) but
// does not copy implicitly; `clone()` makes a second owner on purpose. Its
// bytes are overwritten with zeros when it is released, and releasing it
// cannot fail. `SecretKey` is the 32-byte key every cipher and MAC takes.
// `SecretBuffer` is a byte vector whose storage is wiped whenever it is
// given back (on release and on every reallocation), for decrypted content
// of any length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace roz::platform {

inline void secure_wipe(void* data, std::size_t size) {
  volatile auto* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

inline void secure_wipe(std::span<std::uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }

template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t kSize = N;

  SecretBytes() : bytes_{} {}
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) { std::memcpy(bytes_.data(), bytes.data(), N); }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(bytes()); }

  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  void wipe() { secure_wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey = SecretBytes<32>;

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBuffer = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace roz::platform
