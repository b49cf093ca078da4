// AuditConfig: whether a file-backed database keeps an audit log, the size
// at which the live segment rotates, and how many rotated generations are
// kept (at least 1 when the log is enabled).
#pragma once

#include <cstdint>

namespace roz::core {

struct AuditConfig {
  bool enabled = true;
  std::uint64_t max_file_size = 10485760;
  std::uint32_t max_rotated_files = 3;
};

}  // namespace roz::core
