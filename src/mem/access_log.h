// AccessLog: which atoms recall handed out, and when, per region. In
// memory only, for the engine handle's life; recall writes it and the
// eviction policies read it. One mutex, held only while entries change or
// are copied.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace roz::mem {

struct AccessEntry {
  std::int64_t last_access = 0;
  std::uint32_t count = 0;
};

class AccessLog {
 public:
  using RegionLog = std::map<std::int64_t, AccessEntry>;

  template <typename Body>
  auto with_region(std::int64_t region_id, Body&& body) {
    std::lock_guard lock(mu_);
    return body(regions_[region_id]);
  }
  std::optional<AccessEntry> entry(std::int64_t region_id, std::int64_t atom_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, RegionLog> regions_;
};

}  // namespace roz::mem
