// The files of every database open in this process, for the writers that
// must never replace one of them (the agent's file_write tool): the
// database file and its side files, the key file, the region and atom key
// stores, the audit log with its rotated generations, rotation journal and
// upgrade image. Replacing any of them under an open handle destroys the
// database: the handle goes on with the old file, and the key is gone.
//
// Each open Database holds one `OpenDatabaseFiles` for its life, which
// lists its files in a process-wide table. A file is kept as the canonical
// directory it lies in (taken when the database opened) and its name, so a
// side file that does not exist yet is known by its name, and one that does
// also by its device and inode, however a writer names it (relatively,
// through links, or as another link to the same file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roz::core {

class OpenDatabaseFiles {
 public:
  // Lists the files of the database at `database_path` (empty for one in
  // memory) with its key file at `key_path` (empty when it has none). Never
  // fails: a directory that cannot be made canonical is kept as named.
  OpenDatabaseFiles(std::string_view database_path, std::string_view key_path);
  ~OpenDatabaseFiles();
  OpenDatabaseFiles(const OpenDatabaseFiles&) = delete;
  OpenDatabaseFiles& operator=(const OpenDatabaseFiles&) = delete;

 private:
  std::uint64_t id_;
};

struct OpenDatabaseFile {
  std::string label;     // "database file", "key file", "audit log", ...
  std::string database;  // the path of the database it belongs to
};

// The file of a database open in this process that the entry `name` of the
// directory open as `directory_fd` is, or would be once created, or the
// directory it lies in (an audit rotation journal); none when it is none.
std::optional<OpenDatabaseFile> open_database_file_at(int directory_fd, std::string_view name);

}  // namespace roz::core
