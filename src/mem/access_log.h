// AccessLog: which atoms recall handed out, and when, per region. Recall
// writes it and the eviction policies read it. Every access also goes into
// a pending set that is flushed into the atom rows' `accessed_at` and
// `access_count` (in batches, at eviction and when the engine closes), so
// the statistics outlive the engine handle; `pending` are the accesses not
// yet written. One mutex, held only while entries change or are copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace roz::mem {

struct AnnCacheState;

struct AccessEntry {
  std::int64_t last_access = 0;
  std::uint32_t count = 0;
};

// Accesses not yet written, per region, with the atom table they go to.
struct PendingAccesses {
  std::string atom_table;
  std::shared_ptr<AnnCacheState> sealed_cache;  // an encrypted region's, for the flush to advance
  std::map<std::int64_t, AccessEntry> atoms;
};
using PendingAccessMap = std::map<std::int64_t, PendingAccesses>;

// The number of pending atoms at which recall flushes.
inline constexpr std::size_t kAccessFlushBatch = 256;

class AccessLog {
 public:
  using RegionLog = std::map<std::int64_t, AccessEntry>;

  template <typename Body>
  auto with_region(std::int64_t region_id, Body&& body) {
    std::lock_guard lock(mu_);
    return body(regions_[region_id]);
  }
  std::optional<AccessEntry> entry(std::int64_t region_id, std::int64_t atom_id) const;

  // One access of each id at `now`; returns the pending atom count.
  // `sealed_cache` is the region's sealed ANN cache state (null for a
  // plaintext region).
  std::size_t record(std::int64_t region_id, const std::string& atom_table, std::span<const std::int64_t> ids,
                     std::int64_t now, std::shared_ptr<AnnCacheState> sealed_cache = nullptr);
  // A copy of one region's accesses not yet written.
  RegionLog pending_for(std::int64_t region_id) const;
  // Moves the pending accesses out; `restore` puts back what a failed
  // flush could not write, merged with accesses recorded meanwhile.
  PendingAccessMap take_pending();
  void restore(PendingAccessMap pending);
  std::size_t pending_count() const;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, RegionLog> regions_;
  PendingAccessMap pending_;
  std::size_t pending_count_ = 0;
};

}  // namespace roz::mem
