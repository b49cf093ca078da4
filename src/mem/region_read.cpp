#include "mem/region_read.h"

#include "mem/region_resolution.h"

namespace roz::mem {

Result<sql::Connection> open_checked_connection(Memory& memory, std::string_view name, const RegionHandle& handle,
                                                SealedSpan& span) {
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto same = check_region_row(memory, *connection, handle, name, false); !same) {
    evict_if_not_found(memory, name, handle.region_id, same.error(), span);
    return std::unexpected(std::move(same.error()));
  }
  return connection;
}

Result<PinnedRead> open_pinned_read(Memory& memory, std::string_view name, const RegionHandle& handle) {
  SealedSpan span(*memory.database());
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return PinnedRead{std::move(*connection),
                    memory.database()->key_stores().pin_region(static_cast<std::uint64_t>(handle.region_id))};
}

}  // namespace roz::mem
