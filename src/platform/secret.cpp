#include "platform/secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

namespace roz::platform {
namespace {

// Secrets of up to a slot's size (keys, short passphrases) share pages cut
// into slots; longer ones get pages of their own. Shared pages are never
// given back, so a page once marked stays marked and locked.
constexpr std::size_t kSlotSize = 64;
// Longer buffers are still locked up to this size: passphrases and small
// decrypted values. Bulk decrypted content is kept out of dumps only.
constexpr std::size_t kLockedMapLimit = 64 * 1024;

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

struct FreeSlot {
  FreeSlot* next;
};

class SlotPool {
 public:
  void* take() {
    std::lock_guard guard(lock_);
    if (free_ == nullptr) add_page();
    FreeSlot* slot = free_;
    free_ = slot->next;
    slot->next = nullptr;  // the slot goes out zero-filled, as it came
    return slot;
  }

  void give_back(void* data) {
    std::lock_guard guard(lock_);
    auto* slot = static_cast<FreeSlot*>(data);
    slot->next = free_;
    free_ = slot;
  }

 private:
  void add_page() {
    const std::size_t page = page_size();
    auto* bytes = static_cast<std::uint8_t*>(map_secret_pages(page, true));
    for (std::size_t at = page; at >= kSlotSize; at -= kSlotSize) {
      auto* slot = reinterpret_cast<FreeSlot*>(bytes + at - kSlotSize);
      slot->next = free_;
      free_ = slot;
    }
  }

  std::mutex lock_;
  FreeSlot* free_ = nullptr;
};

// Never destroyed: secrets held by static objects are released after every
// ordinary static destructor may have run.
SlotPool& slots() {
  static SlotPool* pool = new SlotPool;
  return *pool;
}

}  // namespace

void* allocate_secret(std::size_t size) {
  if (size <= kSlotSize) return slots().take();
  const std::size_t bytes = round_to_pages(size);
  return map_secret_pages(bytes, bytes <= kLockedMapLimit);
}

void release_secret(void* data, std::size_t size) noexcept {
  if (data == nullptr) return;
  if (size <= kSlotSize) {
    secure_wipe(data, kSlotSize);
    slots().give_back(data);
    return;
  }
  secure_wipe(data, size);
  const std::size_t bytes = (size + page_size() - 1) / page_size() * page_size();
  if (bytes <= kLockedMapLimit) (void)::munlock(data, bytes);
  ::munmap(data, bytes);
}

}  // namespace roz::platform
