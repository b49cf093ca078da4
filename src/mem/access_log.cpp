#include "mem/access_log.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace roz::mem {
namespace {

void merge(AccessEntry& into, const AccessEntry& from) {
  into.last_access = std::max(into.last_access, from.last_access);
  into.count += from.count;
}

}  // namespace

std::optional<AccessEntry> AccessLog::entry(std::int64_t region_id, std::int64_t atom_id) const {
  std::lock_guard lock(mu_);
  auto region = pending_.find(region_id);
  if (region == pending_.end()) return std::nullopt;
  auto atom = region->second.atoms.find(atom_id);
  if (atom == region->second.atoms.end()) return std::nullopt;
  return atom->second;
}

std::size_t AccessLog::record(std::int64_t region_id, const std::string& atom_table, bool encrypted,
                              std::span<const std::int64_t> ids, std::int64_t now) {
  std::lock_guard lock(mu_);
  PendingAccesses& pending = pending_[region_id];
  pending.atom_table = atom_table;
  pending.encrypted = encrypted;
  for (std::int64_t id : ids) {
    auto [slot, inserted] = pending.atoms.try_emplace(id);
    if (inserted) ++pending_count_;
    slot->second.last_access = now;
    slot->second.count += 1;
  }
  bound_locked();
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
    if (into.atom_table.empty()) {
      into.atom_table = accesses.atom_table;
      into.encrypted = accesses.encrypted;
    }
    for (const auto& [id, entry] : accesses.atoms) {
      auto [slot, inserted] = into.atoms.try_emplace(id);
      if (inserted) ++pending_count_;
      merge(slot->second, entry);
    }
  }
  bound_locked();
}

std::size_t AccessLog::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_count_;
}

void AccessLog::drop_atoms(std::int64_t region_id, std::span<const std::int64_t> ids) {
  std::lock_guard lock(mu_);
  auto region = pending_.find(region_id);
  if (region == pending_.end()) return;
  for (std::int64_t id : ids) pending_count_ -= region->second.atoms.erase(id);
  if (region->second.atoms.empty()) pending_.erase(region);
}

void AccessLog::drop_region(std::int64_t region_id) {
  std::lock_guard lock(mu_);
  auto region = pending_.find(region_id);
  if (region == pending_.end()) return;
  pending_count_ -= region->second.atoms.size();
  pending_.erase(region);
}

void AccessLog::bound_locked() {
  if (pending_count_ <= kAccessPendingLimit) return;
  // (last access, region, atom) of every entry; the newest limit stay.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> all;
  all.reserve(pending_count_);
  for (const auto& [region_id, accesses] : pending_) {
    for (const auto& [id, entry] : accesses.atoms) all.emplace_back(entry.last_access, region_id, id);
  }
  const auto cut = all.begin() + static_cast<std::ptrdiff_t>(all.size() - kAccessPendingLimit);
  std::nth_element(all.begin(), cut, all.end());
  for (auto it = all.begin(); it != cut; ++it) {
    auto region = pending_.find(std::get<1>(*it));
    region->second.atoms.erase(std::get<2>(*it));
    if (region->second.atoms.empty()) pending_.erase(region);
  }
  pending_count_ = kAccessPendingLimit;
}

}  // namespace roz::mem
