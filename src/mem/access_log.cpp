#include "mem/access_log.h"

#include <algorithm>
#include <utility>

namespace roz::mem {
namespace {

void merge(AccessEntry& into, const AccessEntry& from) {
  into.last_access = std::max(into.last_access, from.last_access);
  into.count += from.count;
}

}  // namespace

std::optional<AccessEntry> AccessLog::entry(std::int64_t region_id, std::int64_t atom_id) const {
  std::lock_guard lock(mu_);
  auto region = regions_.find(region_id);
  if (region == regions_.end()) return std::nullopt;
  auto atom = region->second.find(atom_id);
  if (atom == region->second.end()) return std::nullopt;
  return atom->second;
}

std::size_t AccessLog::record(std::int64_t region_id, const std::string& atom_table,
                              std::span<const std::int64_t> ids, std::int64_t now,
                              std::shared_ptr<AnnCacheState> sealed_cache) {
  std::lock_guard lock(mu_);
  RegionLog& log = regions_[region_id];
  PendingAccesses& pending = pending_[region_id];
  pending.atom_table = atom_table;
  pending.sealed_cache = std::move(sealed_cache);
  for (std::int64_t id : ids) {
    AccessEntry& entry = log[id];
    entry.last_access = now;
    entry.count += 1;
    auto [slot, inserted] = pending.atoms.try_emplace(id);
    if (inserted) ++pending_count_;
    slot->second.last_access = now;
    slot->second.count += 1;
  }
  return pending_count_;
}

AccessLog::RegionLog AccessLog::pending_for(std::int64_t region_id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(region_id);
  return it == pending_.end() ? RegionLog{} : it->second.atoms;
}

PendingAccessMap AccessLog::take_pending() {
  std::lock_guard lock(mu_);
  pending_count_ = 0;
  return std::exchange(pending_, {});
}

void AccessLog::restore(PendingAccessMap pending) {
  std::lock_guard lock(mu_);
  for (auto& [region_id, accesses] : pending) {
    PendingAccesses& into = pending_[region_id];
    if (into.atom_table.empty()) into.atom_table = accesses.atom_table;
    if (!into.sealed_cache) into.sealed_cache = std::move(accesses.sealed_cache);
    for (const auto& [id, entry] : accesses.atoms) {
      auto [slot, inserted] = into.atoms.try_emplace(id);
      if (inserted) ++pending_count_;
      merge(slot->second, entry);
    }
  }
}

std::size_t AccessLog::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_count_;
}

}  // namespace roz::mem
