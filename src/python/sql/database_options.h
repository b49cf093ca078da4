// DatabaseOptions: the create-time security and durability settings that
// `connect` hands to the database builder. Fixed at construction; it shows
// nothing to Python but its (default) representation.
#pragma once

#include <cstdint>
#include <optional>

#include "core/builder.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct DatabaseOptionsValue {
  std::optional<std::uint64_t> cache_size;
  std::optional<std::uint32_t> pbkdf2_iterations;
  bool secure_delete = false;
  std::optional<core::KdfKind> kdf;
  std::optional<core::SyncMode> sync_mode;
  std::optional<core::Argon2Profile> argon2_profile;

  // Writes the given fields into `builder`; secure_delete always.
  void apply(core::DatabaseBuilder& builder) const;
};

PyClass& database_options_class();

}  // namespace roz::python
