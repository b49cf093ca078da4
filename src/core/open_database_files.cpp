#include "core/open_database_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/atom_store.h"
#include "core/audit_segment.h"
#include "core/key_store_format.h"
#include "core/region_store.h"

namespace roz::core {

namespace {

enum class Kind : std::uint8_t {
  File,         // the name itself
  Generations,  // the name followed by "." and digits (rotated audit logs)
  Directory,    // the name, and everything inside it
};

struct Listed {
  std::string label;
  std::string directory;  // canonical when it could be made so
  std::string name;
  Kind kind;
};

struct Entry {
  std::uint64_t id;
  std::string database;
  std::vector<Listed> files;
};

struct Table {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<Entry> entries;
};

// Never destroyed: a database may close while static objects are torn down.
Table& table() {
  static Table* const t = new Table();
  return *t;
}

std::string absolute(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::string(path);
  std::string out(cwd.get());
  if (!out.ends_with('/')) out += '/';
  return out + std::string(path);
}

Listed listed(std::string label, const std::string& path, Kind kind) {
  const std::string whole = absolute(path);
  const std::size_t slash = whole.rfind('/');
  std::string directory = slash == 0 ? std::string("/") : whole.substr(0, slash);
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(directory.c_str(), nullptr), &std::free);
  if (canonical) directory = canonical.get();
  return {std::move(label), std::move(directory), whole.substr(slash + 1), kind};
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool generation_of(std::string_view name, std::string_view live) {
  if (!name.starts_with(live) || name.size() < live.size() + 2 || name[live.size()] != '.') return false;
  const std::string_view digits = name.substr(live.size() + 1);
  return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

OpenDatabaseFiles::OpenDatabaseFiles(std::string_view database_path, std::string_view key_path) {
  std::vector<Listed> files;
  if (!database_path.empty()) {
    const std::string db(database_path);
    const std::string live = audit::log_path(db);
    files.push_back(listed("database file", db, Kind::File));
    files.push_back(listed("audit log", live, Kind::File));
    files.push_back(listed("rotated audit log", live, Kind::Generations));
    files.push_back(listed("audit rotation journal", audit::work_dir_path(live), Kind::Directory));
    files.push_back(listed("audit upgrade image", audit::upgrade_image_path(live), Kind::File));
  }
  if (!key_path.empty()) {
    const std::string key(key_path);
    files.push_back(listed("key file", key, Kind::File));
    files.push_back(listed("region key store", key_store::with_extension(key, kRegionStoreExtension), Kind::File));
    files.push_back(listed("atom key store", key_store::with_extension(key, kAtomStoreExtension), Kind::File));
  }
  Table& t = table();
  std::lock_guard lock(t.mutex);
  id_ = t.next_id++;
  if (!files.empty()) t.entries.push_back({id_, absolute(database_path.empty() ? key_path : database_path), std::move(files)});
}

OpenDatabaseFiles::~OpenDatabaseFiles() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::erase_if(t.entries, [&](const Entry& e) { return e.id == id_; });
}

std::optional<OpenDatabaseFile> open_database_file_at(int directory_fd, std::string_view name) {
  struct stat dir {};
  if (::fstat(directory_fd, &dir) != 0) return std::nullopt;
  struct stat target {};
  const std::string name_text(name);
  const bool exists = !name.empty() && ::fstatat(directory_fd, name_text.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;

  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (const Entry& entry : t.entries) {
    for (const Listed& file : entry.files) {
      const OpenDatabaseFile found{file.label, entry.database};
      struct stat st {};
      const bool same_directory = ::stat(file.directory.c_str(), &st) == 0 && same_inode(st, dir);
      if (same_directory && (file.kind == Kind::Generations ? generation_of(name, file.name) : name == file.name)) {
        return found;
      }
      if (file.kind == Kind::Generations) continue;
      // Another name of the same file, or a name inside the directory.
      const std::string path = file.directory == "/" ? "/" + file.name : file.directory + "/" + file.name;
      if (::stat(path.c_str(), &st) != 0) continue;
      if ((exists && same_inode(st, target)) || (file.kind == Kind::Directory && same_inode(st, dir))) return found;
    }
  }
  return std::nullopt;
}

}  // namespace roz::core
