#include "mem/access_log.h"

namespace roz::mem {

std::optional<AccessEntry> AccessLog::entry(std::int64_t region_id, std::int64_t atom_id) const {
  std::lock_guard lock(mu_);
  auto region = regions_.find(region_id);
  if (region == regions_.end()) return std::nullopt;
  auto atom = region->second.find(atom_id);
  if (atom == region->second.end()) return std::nullopt;
  return atom->second;
}

}  // namespace roz::mem
