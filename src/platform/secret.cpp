#include "platform/secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <mutex>

namespace roz::platform {
namespace {

// Secrets come from size classes of powers of two, 64 bytes to 64 KiB, so
// that the keys and decrypted values a busy read or write takes and gives
// back by the thousand cost a free-list step instead of four system calls.
// Classes below a page are cut from shared pages; larger ones get pages of
// their own. Freed storage is wiped at once; a free chunk is all zeros, so a
// chunk goes out zero-filled, as fresh pages do. Sub-page pages are never
// given back (a page once marked stays marked and locked); page-sized
// chunks beyond a few kept per class, and anything past the largest class,
// go back to the system.
constexpr std::size_t kSmallestClass = 64;
constexpr std::size_t kLargestClass = 64 * 1024;
constexpr std::size_t kClassCount = std::countr_zero(kLargestClass) - std::countr_zero(kSmallestClass) + 1;
// Page-sized chunks kept per class: 256 KiB of the largest, more of the rest.
constexpr std::size_t kKeptBytesPerClass = 256 * 1024;
// Longer buffers are still locked up to the largest class: passphrases and
// small decrypted values. Bulk decrypted content is kept out of dumps only.
constexpr std::size_t kLockedMapLimit = kLargestClass;

std::size_t page_size() {
  static const std::size_t size = [] {
    const long found = ::sysconf(_SC_PAGESIZE);
    return found > 0 ? static_cast<std::size_t>(found) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_to_pages(std::size_t size) {
  const std::size_t page = page_size();
  if (size > SIZE_MAX - page) throw std::bad_alloc();
  return (size + page - 1) / page * page;
}

// Fresh anonymous pages (zero-filled), out of core dumps, locked when
// asked and the limit allows.
void* map_secret_pages(std::size_t bytes, bool lock) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Both are advice: a kernel without them still gets wiped secrets.
  (void)::madvise(pages, bytes, MADV_DONTDUMP);
  if (lock) (void)::mlock(pages, bytes);
  return pages;
}

void unmap_secret_pages(void* data, std::size_t bytes) {
  if (bytes <= kLockedMapLimit) (void)::munlock(data, bytes);
  ::munmap(data, bytes);
}

struct FreeChunk {
  FreeChunk* next;
};

class SizeClass {
 public:
  void* take(std::size_t chunk) {
    {
      std::lock_guard guard(lock_);
      if (free_ == nullptr && chunk < page_size()) cut_page(chunk);
      if (free_ != nullptr) {
        FreeChunk* taken = free_;
        free_ = taken->next;
        taken->next = nullptr;  // back to all zeros
        if (chunk >= page_size()) kept_ -= chunk;
        return taken;
      }
    }
    return map_secret_pages(chunk, true);
  }

  // `data` is already wiped.
  void give_back(void* data, std::size_t chunk) {
    {
      std::lock_guard guard(lock_);
      if (chunk < page_size() || kept_ + chunk <= kKeptBytesPerClass) {
        if (chunk >= page_size()) kept_ += chunk;
        auto* freed = static_cast<FreeChunk*>(data);
        freed->next = free_;
        free_ = freed;
        return;
      }
    }
    unmap_secret_pages(data, chunk);
  }

 private:
  void cut_page(std::size_t chunk) {
    const std::size_t page = page_size();
    auto* bytes = static_cast<std::uint8_t*>(map_secret_pages(page, true));
    for (std::size_t at = page; at >= chunk; at -= chunk) {
      auto* cut = reinterpret_cast<FreeChunk*>(bytes + at - chunk);
      cut->next = free_;
      free_ = cut;
    }
  }

  std::mutex lock_;
  FreeChunk* free_ = nullptr;
  std::size_t kept_ = 0;
};

// Never destroyed: secrets held by static objects are released after every
// ordinary static destructor may have run.
std::array<SizeClass, kClassCount>& classes() {
  static auto* pool = new std::array<SizeClass, kClassCount>;
  return *pool;
}

std::size_t chunk_size(std::size_t size) { return std::bit_ceil(std::max(size, kSmallestClass)); }

SizeClass& class_of(std::size_t chunk) {
  return classes()[std::countr_zero(chunk) - std::countr_zero(kSmallestClass)];
}

}  // namespace

void* allocate_secret(std::size_t size) {
  if (size <= kLargestClass) {
    const std::size_t chunk = chunk_size(size);
    return class_of(chunk).take(chunk);
  }
  const std::size_t bytes = round_to_pages(size);
  return map_secret_pages(bytes, false);
}

void release_secret(void* data, std::size_t size) noexcept {
  if (data == nullptr) return;
  // Only the first `size` bytes were handed out; the rest of the chunk is
  // still zero.
  secure_wipe(data, std::max<std::size_t>(size, 1));
  if (size <= kLargestClass) {
    const std::size_t chunk = chunk_size(size);
    class_of(chunk).give_back(data, chunk);
    return;
  }
  unmap_secret_pages(data, round_to_pages(size));
}

}  // namespace roz::platform
