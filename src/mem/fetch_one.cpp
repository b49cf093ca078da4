// Fetch one: the atom of a region with a given id, when it has not expired
// and, in an encrypted region, its key is still live; otherwise none. The
// region is part of the condition, so another region's id reads as absent.
#include "mem/count.h"
#include "mem/first_live_atom.h"

namespace roz::mem {

Result<std::optional<AtomHit>> Memory::fetch_one(std::string_view region, std::int64_t atom_id) {
  return first_live_atom(*this, region,
                         "WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)",
                         [&](const RegionHandle& handle) {
                           return std::vector<sql::Value>{sql::Value::integer(atom_id),
                                                          sql::Value::integer(handle.region_id),
                                                          sql::Value::timestamp(now_micros())};
                         });
}

}  // namespace roz::mem
