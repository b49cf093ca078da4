#include "mem/region_listener.h"

#include <limits>

namespace roz::mem {

std::shared_ptr<core::RegionKeyListener> make_region_erasure_listener(std::weak_ptr<RegionCache> regions) {
  return std::make_shared<core::RegionKeyListener>(
      [regions = std::move(regions)](std::uint64_t region_id) -> std::optional<core::OpaqueValue> {
        if (region_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        const auto cache = regions.lock();
        if (!cache) return std::nullopt;
        auto taken = cache->take_region(static_cast<std::int64_t>(region_id));
        if (!taken) return std::nullopt;
        return std::make_shared<DetachedRegion>(std::move(*taken));
      });
}

}  // namespace roz::mem
