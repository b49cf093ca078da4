#include "platform/out_of_memory.h"

#include <algorithm>
#include <cstring>

namespace roz::platform {

std::string out_of_memory_text(std::string_view doing) {
  std::string text = "out of memory ";
  text += doing;
  return text;
}

OutOfMemory::OutOfMemory(std::initializer_list<std::string_view> what) noexcept {
  std::size_t n = 0;
  for (std::string_view part : what) {
    const std::size_t take = std::min(part.size(), kCapacity - 1 - n);
    std::memcpy(text_ + n, part.data(), take);
    n += take;
  }
  text_[n] = '\0';
}

}  // namespace roz::platform
