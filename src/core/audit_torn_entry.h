// What a torn append leaves at the end of an audit segment: the beginning
// of an entry, cut short. Opening a log cuts exactly this off; verification
// takes exactly this, and no other damage, for no break. A complete entry
// that fails its checks is never torn: cutting it would erase a recorded
// event without a trace.
#pragma once

#include <cstdint>
#include <expected>

#include "core/file_system.h"
#include "io/storage_error.h"

namespace roz::core::audit {

// True when the bytes from `offset` to the segment's end (`length`) are a
// prefix of the entry tag, or the tag followed by a length field that is
// itself cut short or in range and reaching past the end.
std::expected<bool, io::StorageError> torn_entry_at(FileSystem& fs, int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace roz::core::audit
