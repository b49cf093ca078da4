#include "mem/text_format.h"

namespace roz::mem::detail {

std::string fill(std::string_view pattern, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      out += c;
      ++i;
      continue;
    }
    if (c == '{') {
      const std::size_t close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        std::size_t index = next;
        if (close > i + 1) {
          index = 0;
          for (std::size_t k = i + 1; k < close; ++k) index = index * 10 + static_cast<std::size_t>(pattern[k] - '0');
        } else {
          ++next;
        }
        if (index < count) out += args[index];
        i = close;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace roz::mem::detail
