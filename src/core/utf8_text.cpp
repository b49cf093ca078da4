#include "core/utf8_text.h"

namespace roz::core {
namespace {

// The length of the well-formed sequence at `i`, or the length of the
// maximal invalid subpart there (at least 1) with `valid` false.
std::size_t sequence_at(std::span<const std::uint8_t> b, std::size_t i, bool& valid) {
  const std::uint8_t c = b[i];
  valid = false;
  if (c < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= b.size()) return k;
    const std::uint8_t t = b[i + k];
    const std::uint8_t tlo = k == 1 ? lo : 0x80;
    const std::uint8_t thi = k == 1 ? hi : 0xBF;
    if (t < tlo || t > thi) return k;
  }
  valid = true;
  return k;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid;
    i += sequence_at(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid;
    const std::size_t n = sequence_at(bytes, i, valid);
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

}  // namespace roz::core
