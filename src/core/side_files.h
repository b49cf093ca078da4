// Side files of a database that does not exist yet: what creating a
// database, or a copy of one, refuses to find at its destination.
//
// A key file, key store or audit file left behind by a deleted database
// would be taken for the new database's own (a key file that does not
// match, an audit history of another database), so each is refused by name
// before anything is created: "<label> already exists at <path>, but its
// database does not. ...". Retained or malformed rotated audit generations
// are refused the same way.
#pragma once

#include <expected>
#include <string>

#include "core/file_system.h"
#include "io/storage_error.h"

namespace roz::core {

// Io (already exists) with the stray-side-file message when `path` exists;
// a failed lookup is Io too.
std::expected<void, io::StorageError> refuse_stray_side_file(FileSystem& fs, const std::string& path,
                                                             const char* label);
// The audit log of a database at `database_path`, its rotation journal and
// upgrade image, then any rotated generation beside the log.
std::expected<void, io::StorageError> refuse_stray_audit_files(FileSystem& fs, const std::string& database_path);

// The side files a copy at `dest` would make: its key file, region and atom
// key stores, and its audit files. Returns the destination key-file path.
std::expected<std::string, io::StorageError> check_destination(FileSystem& fs, const std::string& dest);

}  // namespace roz::core
