// Fetch last: the live atom of a kind with the highest id, which is the
// one written last (ids only grow; `created_at` is the caller's to set).
// An encrypted region reads every live row of the kind, newest first, and
// opens only the first whose key is still usable, so forgotten atoms at
// the top are passed over.
#include "mem/count.h"
#include "mem/first_live_atom.h"

namespace roz::mem {

Result<std::optional<AtomHit>> Memory::fetch_last(std::string_view region, std::string_view kind) {
  return first_live_atom(
      *this, region, "WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL OR expires_at > $3) ORDER BY id DESC",
      [&](const RegionHandle& handle) {
        return std::vector<sql::Value>{sql::Value::integer(handle.region_id), sql::Value::text(kind),
                                       sql::Value::timestamp(now_micros())};
      });
}

}  // namespace roz::mem
