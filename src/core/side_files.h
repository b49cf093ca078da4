// Side files of a database that does not exist yet: what creating a
// database, or a copy of one, refuses to find at its destination.
//
// A key file, key store or audit file left behind by a deleted database
// would be taken for the new database's own (a key file that does not
// match, an audit history of another database), so each is refused by name
// before anything is created: "<label> already exists at <path>, but its
// database does not. ..." (several in one message). Retained or malformed
// rotated audit generations are refused the same way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "io/storage_error.h"

namespace roz::core {

// Every side file a database at `database_path` with its key file at
// `key_path` would have (the key file, the region and atom key stores, the
// audit log with its rotation journal and upgrade image) that exists
// already, refused together (Io, already exists), each by label and path;
// then any rotated audit generation beside the log. An empty database path
// has no audit files. A failed lookup is Io too.
std::expected<void, io::StorageError> refuse_stray_side_files(FileSystem& fs, const std::string& database_path,
                                                              const std::string& key_path);
// The audit files alone, as a copy checks them again once it is complete.
std::expected<void, io::StorageError> refuse_stray_audit_files(FileSystem& fs, const std::string& database_path);

// Whether a copy may be made at `dest`: anything at `dest` itself is
// refused first, with the "File exists" error creating it would give,
// named as `role` at `dest`; then the side files the copy would make, as
// above. Returns the destination key-file path.
std::expected<std::string, io::StorageError> check_destination(FileSystem& fs, const std::string& dest,
                                                               std::string_view role);

}  // namespace roz::core
