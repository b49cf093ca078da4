// Owned arrays of the index and their release rules.
//
// WipedVector holds vectors and the values derived from them (quantisation
// codes, binary codes, norms): its whole allocated capacity is overwritten
// with zeros before the memory is returned. `try_allocate` turns a failed
// large allocation into the package's Overflow error instead of stopping.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavex-ann/error.h"

namespace roz::tavex {

template <typename T>
class WipedVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  WipedVector() = default;
  explicit WipedVector(std::vector<T> values) : values_(std::move(values)) {}
  WipedVector(const WipedVector&) = default;
  WipedVector& operator=(const WipedVector& other) {
    if (this != &other) {
      wipe();
      values_ = other.values_;
    }
    return *this;
  }
  WipedVector(WipedVector&& other) noexcept : values_(std::move(other.values_)) { other.values_.clear(); }
  WipedVector& operator=(WipedVector&& other) noexcept {
    if (this != &other) {
      wipe();
      values_ = std::move(other.values_);
      other.values_.clear();
    }
    return *this;
  }
  ~WipedVector() { wipe(); }

  std::vector<T>& get() { return values_; }
  const std::vector<T>& get() const { return values_; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }
  T& operator[](std::size_t i) { return values_[i]; }
  const T& operator[](std::size_t i) const { return values_[i]; }

  // Zeroes and releases the contents now.
  void wipe() {
    if (values_.capacity() != 0) {
      volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(values_.data());
      for (std::size_t i = 0, n = values_.capacity() * sizeof(T); i < n; ++i) p[i] = 0;
    }
    std::vector<T>().swap(values_);
  }

 private:
  std::vector<T> values_;
};

// The reason text used in "cannot allocate ...: {}" messages.
inline constexpr const char* kAllocationFailure = "memory allocation failed";

// Runs an allocating step; on failure returns false with the allocator's
// reason and leaves the container as the step found it.
template <typename Step>
bool try_allocation(Step&& step, std::string& reason) {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    reason = kAllocationFailure;
  } catch (const std::length_error&) {
    reason = "requested size exceeds the allocator's maximum";
  }
  return false;
}

template <typename T>
bool try_resize(std::vector<T>& v, std::size_t n, std::string& reason) {
  return try_allocation([&] { v.resize(n); }, reason);
}

template <typename T>
bool try_reserve(std::vector<T>& v, std::size_t n, std::string& reason) {
  return try_allocation([&] { v.reserve(n); }, reason);
}

}  // namespace roz::tavex
