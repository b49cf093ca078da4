#include "sql/json/cancel_poll.h"

#include <algorithm>
#include <cstring>

namespace roz::sql::json {

std::expected<bool, JsonError> equal_bytes_polled(const char* a, const char* b, std::size_t n,
                                                  const CancelPoll& poll) {
  if (!poll.has_token()) return n == 0 || std::memcmp(a, b, n) == 0;
  for (std::size_t done = 0; done < n;) {
    if (auto ok = poll.check(); !ok) return std::unexpected(ok.error());
    const std::size_t piece = std::min(kCancelBlockBytes, n - done);
    if (std::memcmp(a + done, b + done, piece) != 0) return false;
    done += piece;
  }
  return true;
}

std::expected<std::string, JsonError> json_string_from_bytes(std::string_view bytes, const CancelPoll& poll) {
  if (!poll.has_token()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t done = 0; done < bytes.size();) {
    if (auto ok = poll.check(); !ok) return std::unexpected(ok.error());
    const std::size_t piece = std::min(kCancelBlockBytes, bytes.size() - done);
    out.append(bytes.data() + done, piece);
    done += piece;
  }
  return out;
}

}  // namespace roz::sql::json
