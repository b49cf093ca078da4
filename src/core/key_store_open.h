// Opening a key store by its header alone, for a store whose size grows
// with the atoms it keys: the file is created when missing (with
// `create`), its header chosen and its length trimmed to the counted whole
// slots, as `key_store::load_store` does, but nothing of its slots is read,
// so the returned image is empty unless the store was just created. The
// caller reads the slots in pieces.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/key_store_format.h"

namespace roz::core::key_store {

std::expected<LoadedStore, io::StorageError> load_store_header(FileSystem& fs, const std::string& path,
                                                               const StoreKind& kind, std::uint64_t file_id,
                                                               crypto::KeyView key, bool create);

}  // namespace roz::core::key_store
