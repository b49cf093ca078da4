// Side files of a database that does not exist yet: what creating a
// database, or a copy of one, refuses to find at its destination; and the
// files of an open database, which a key backup refuses to write over.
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

// A path holding a NUL byte, which the system would cut there
// (platform::kNulInPathMessage, invalid input): refused before anything
// is looked up or created under its cut form.
std::expected<void, io::StorageError> refuse_nul_in_path(std::string_view path);

// Every side file a database at `database_path` with its key file at
// `key_path` would have (the key file, the region and atom key stores, the
// audit log with its rotation journal and upgrade image) that exists
// already, refused together (Io, already exists), each by label and path;
// then any rotated audit generation beside the log. An empty database path
// has no audit files. A failed lookup (its directory missing or unreadable)
// is that Io error, said to be about the file being created: `role` at
// `database_path`, as opening it would name it.
std::expected<void, io::StorageError> refuse_stray_side_files(FileSystem& fs, const std::string& database_path,
                                                              const std::string& key_path, std::string_view role);
// The audit files alone, as a copy checks them again once it is complete.
std::expected<void, io::StorageError> refuse_stray_audit_files(FileSystem& fs, const std::string& database_path,
                                                               std::string_view role);

// Refuses `dest` as the place of a key backup of the database at
// `database_path` (its key file at `key_path`) when writing there would
// replace one of the database's own files: the database file itself
// or one of its side files (the key file, the two key stores, the audit log
// with its rotated generations, rotation journal and upgrade image),
// however `dest` names it, relatively, through links or as another link to
// the same file (Io, invalid input, naming the file). A side file that does
// not exist yet is recognised by its name in the database's directory.
// `copy` says what would be written ("a key backup"): "<dest> is this
// database's audit log; a key backup there would replace it: choose a path
// of its own".
std::expected<void, io::StorageError> refuse_database_files(const std::string& database_path,
                                                            const std::string& key_path, const std::string& dest,
                                                            std::string_view copy);
// The same for a copy of the database (a backup, a compacted copy) at
// `dest`: refused when `dest`, or one of the side files a database there
// has or will have (key file, key stores, audit log, rotation journal,
// upgrade image), is one of the database's own files. A copy there would
// put a file where the database expects its own: its next open would take
// it for its audit rotation or key store, or delete it.
std::expected<void, io::StorageError> refuse_copy_over_database_files(const std::string& database_path,
                                                                      const std::string& key_path,
                                                                      const std::string& dest, std::string_view copy);

// Removes what a passphrase change or key restore killed part-way leaves
// beside the key file at `key_path`: regular files named exactly
// "<key file>.tmp.<digits>.<digits>" (links and anything else are left),
// then flushes the directory. Only a caller that holds the database's
// exclusive lock may call it, since then no writer of the key file is
// running; a failure only leaves a temporary behind, so none is reported.
void remove_key_file_temporaries(FileSystem& fs, const std::string& key_path);

// Whether a copy may be made at `dest`: anything at `dest` itself is
// refused first, with the "File exists" error creating it would give ("Is
// a directory" for a directory), named as `role` at `dest`; then the side
// files the copy would make, as above. Returns the destination key-file
// path.
std::expected<std::string, io::StorageError> check_destination(FileSystem& fs, const std::string& dest,
                                                               std::string_view role);

}  // namespace roz::core
