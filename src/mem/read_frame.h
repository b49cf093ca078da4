// The frame of an engine read that names a region: under the operation
// span the region row is re-checked on the read's own connection (a region
// found gone leaves the cache); then a plaintext region is read holding
// only a region pin, while an encrypted region, whose keys and sealed rows
// must not change under the read, is read with the span still held.
#pragma once

#include <functional>
#include <string_view>

#include "mem/engine.h"

namespace roz::mem {

Status read_region(Memory& memory, const RegionHandle& handle, std::string_view name,
                   const std::function<Status(sql::Connection&)>& body);

}  // namespace roz::mem
