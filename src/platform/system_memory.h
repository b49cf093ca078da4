// Facts about the machine's memory: the virtual-memory page size and the
// amount of physical memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace roz::platform {

std::size_t system_page_size();

// Physical pages times page size; none when the system does not say, or the
// product overflows or is 0.
std::optional<std::uint64_t> physical_memory_bytes();

}  // namespace roz::platform
