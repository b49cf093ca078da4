#include "mem/read_frame.h"

#include <optional>

#include "mem/region_resolution.h"
#include "mem/sealed_span.h"

namespace roz::mem {

Status read_region(Memory& memory, const RegionHandle& handle, std::string_view name,
                   const std::function<Status(sql::Connection&)>& body) {
  SealedSpan span(*memory.database());
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto same = check_region_row(memory, *connection, handle, name, false); !same) {
    evict_if_not_found(memory, name, handle.region_id, same.error(), span);
    return same;
  }
  if (handle.encrypted()) return body(*connection);
  const core::RegionPin pin = memory.database()->key_stores().pin_region(static_cast<std::uint64_t>(handle.region_id));
  span.end();
  return body(*connection);
}

}  // namespace roz::mem
