// AccessLog: the accesses recall handed out that are not yet written into
// the atom rows' `accessed_at` and `access_count`, per region. Recall
// records every hit; a flush (in batches, at eviction and when the engine
// closes) writes them and lets them go, and the eviction policies read what
// is still pending beside the stored statistics. Nothing else is kept, so
// the log holds at most what one flush writes: `kAccessFlushBatch` atoms
// and the hits of the recall that reached it, or, while flushes fail, up to
// `kAccessPendingLimit` atoms, past which the oldest accesses are dropped
// (statistics only). A forgotten or evicted atom's entry goes with the atom
// and a dropped region's entries with the region. One mutex, held only
// while entries change or are copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace roz::mem {

struct AccessEntry {
  std::int64_t last_access = 0;
  std::uint32_t count = 0;
};

// Accesses not yet written, per region, with the atom table they go to.
struct PendingAccesses {
  std::string atom_table;
  bool encrypted = false;
  std::map<std::int64_t, AccessEntry> atoms;
};
using PendingAccessMap = std::map<std::int64_t, PendingAccesses>;

// The number of pending atoms at which recall flushes.
inline constexpr std::size_t kAccessFlushBatch = 256;
// The most pending atoms kept while flushes fail.
inline constexpr std::size_t kAccessPendingLimit = 16 * kAccessFlushBatch;

class AccessLog {
 public:
  using RegionLog = std::map<std::int64_t, AccessEntry>;

  // The atom's accesses not yet written.
  std::optional<AccessEntry> entry(std::int64_t region_id, std::int64_t atom_id) const;

  // One access of each id at `now`; returns the pending atom count.
  std::size_t record(std::int64_t region_id, const std::string& atom_table, bool encrypted,
                     std::span<const std::int64_t> ids, std::int64_t now);
  // A copy of one region's accesses not yet written.
  RegionLog pending_for(std::int64_t region_id) const;
  // Moves the pending accesses out; `restore` puts back what a failed
  // flush could not write, merged with accesses recorded meanwhile.
  PendingAccessMap take_pending();
  void restore(PendingAccessMap pending);
  std::size_t pending_count() const;

  // The atoms are gone: their accesses are no longer written.
  void drop_atoms(std::int64_t region_id, std::span<const std::int64_t> ids);
  // The region is gone.
  void drop_region(std::int64_t region_id);

 private:
  // Past the limit, drops the oldest accesses; the caller holds the mutex.
  void bound_locked();

  mutable std::mutex mu_;
  PendingAccessMap pending_;
  std::size_t pending_count_ = 0;
};

}  // namespace roz::mem
