// An allocation failure named by what the engine was doing when the heap
// ran out ("out of memory while building a join result"), so that the
// report says what ran out. The text lives in the object itself: naming a
// failed allocation must not allocate, and a text too long for it is cut.
//
// Every report of memory that ran out, an exception here or an error value
// of a layer above, reads "out of memory " and then what was being done
// ("while writing the commit's pages", "for the passphrase's Argon2
// memory of 19 MiB"): `out_of_memory_text` makes it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace roz::platform {

std::string out_of_memory_text(std::string_view doing);

class OutOfMemory : public std::bad_alloc {
 public:
  // The parts joined.
  explicit OutOfMemory(std::initializer_list<std::string_view> what) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  static constexpr std::size_t kCapacity = 160;
  char text_[kCapacity];
};

// Runs `work`; an allocation failure that leaves it unnamed leaves it named
// by the parts of `what` joined, one already named keeps its name.
template <typename Work>
decltype(auto) naming_out_of_memory(std::initializer_list<std::string_view> what, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(what);
  }
}

}  // namespace roz::platform
