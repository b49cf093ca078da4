#include "core/side_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/atom_store.h"
#include "core/audit_segment.h"
#include "core/builder.h"
#include "core/key_store_format.h"
#include "core/region_store.h"
#include "platform/path_text.h"

namespace roz::core {

using io::StorageError;

std::vector<SideFile> side_files_of(const std::string& database_path, const std::string& key_path) {
  std::vector<SideFile> files{
      {"key file", key_path},
      {"region key store", key_store::with_extension(key_path, kRegionStoreExtension)},
      {"atom key store", key_store::with_extension(key_path, kAtomStoreExtension)},
  };
  if (!database_path.empty()) {
    const std::string live = audit::log_path(database_path);
    files.push_back({"audit log", live});
    files.push_back({"audit rotation journal", audit::work_dir_path(live)});
    files.push_back({"audit upgrade image", audit::upgrade_image_path(live)});
  }
  return files;
}

namespace {

// The file being created, which a failed lookup of its side files is said
// to be about: what is in the way of creating it (a directory that does
// not exist, or that cannot be read).
struct Creating {
  std::string_view role;
  const std::string& path;
  std::unexpected<StorageError> lookup_failed(StorageError e) const {
    return std::unexpected(std::move(e).in_file(role, path));
  }
};

// Those of `candidates` that exist, refused together, each by name.
std::expected<void, StorageError> refuse_existing(FileSystem& fs, const std::vector<SideFile>& candidates,
                                                  const Creating& creating) {
  std::vector<const SideFile*> found;
  for (const SideFile& candidate : candidates) {
    auto st = fs.status(candidate.path);
    if (!st) return creating.lookup_failed(StorageError::io(st.error()));
    if (st->type != EntryType::Missing) found.push_back(&candidate);
  }
  if (found.empty()) return {};
  if (found.size() == 1) {
    return std::unexpected(StorageError::io(
        IoErrorKind::AlreadyExists, std::string(found[0]->label) + " already exists at " + found[0]->path +
                                        ", but its database does not. It belongs to a database that was deleted "
                                        "without it; move it aside to create a new one here."));
  }
  std::string named;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) named += i + 1 == found.size() ? " and " : ", ";
    named += std::string(found[i]->label) + " at " + found[i]->path;
  }
  return std::unexpected(StorageError::io(
      IoErrorKind::AlreadyExists, named + " already exist, but their database does not. They belong to a database "
                                          "that was deleted without them; move them aside to create a new one here."));
}

// Retained or malformed rotated audit generations beside the log.
std::expected<void, StorageError> refuse_rotated_generations(FileSystem& fs, const Creating& creating) {
  auto listing = audit::list_generations(fs, audit::log_path(creating.path));
  if (!listing) return creating.lookup_failed(listing.error());
  if (listing->malformed || listing->has_retained()) {
    return std::unexpected(
        invalid_data("cannot create a new audit log while retained or malformed rotated generations remain"));
  }
  return {};
}

// Whether both paths name one existing file (or directory), links
// followed: false when either cannot be looked up.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The directory part of a path ("." for a bare name) and its last name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool generation_name(std::string_view name, std::string_view live) {
  if (name.size() <= live.size() + 1 || !name.starts_with(live) || name[live.size()] != '.') {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(live.size()) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// The file of the database at `database_path` (its key file at `key_path`)
// that `path` is, however it names it (relatively, through links, as another
// link to the same file), or, when it does not exist yet, by its name in the
// database's directory: the database file, a side file or a rotated audit
// generation. None when `path` is none of them.
std::optional<SideFile> own_file_at(const std::string& database_path, const std::string& key_path,
                                    const std::string& path) {
  const std::string live = audit::log_path(database_path);
  std::vector<SideFile> own = side_files_of(database_path, key_path);
  own.insert(own.begin(), SideFile{"database file", database_path});
  for (const SideFile& file : own) {
    if (same_file(path, file.path)) return file;
  }
  const auto [dir, name] = split_path(path);
  const std::string own_dir = split_path(database_path).first;
  if (dir != own_dir && !same_file(dir, own_dir)) return std::nullopt;
  for (const SideFile& file : own) {
    if (split_path(file.path).second == name) return file;
  }
  if (const std::string live_name = split_path(live).second; generation_name(name, live_name)) {
    return SideFile{"rotated audit log generation", live + name.substr(live_name.size())};
  }
  return std::nullopt;
}

// "this database's <label> (<its path>)", the path left out when it is
// `path` as given.
std::string own_file_text(const std::string& database_path, const std::string& path, const SideFile& own) {
  const std::string what = own.path == database_path ? "this database" : "this database's " + std::string(own.label);
  return what + (own.path == path ? std::string() : " (" + own.path + ")");
}

std::unexpected<StorageError> would_replace(const std::string& named, std::string_view copy) {
  return std::unexpected(StorageError::io(
      IoErrorKind::InvalidInput, named + "; " + std::string(copy) + " there would replace it: choose a path of its own"));
}

}  // namespace

std::expected<void, StorageError> refuse_nul_in_path(std::string_view path) {
  if (!platform::holds_nul(path)) return {};
  return std::unexpected(StorageError::io(IoErrorKind::InvalidInput, std::string(platform::kNulInPathMessage)));
}

std::expected<void, StorageError> refuse_database_files(const std::string& database_path,
                                                        const std::string& key_path, const std::string& dest,
                                                        std::string_view copy) {
  if (auto own = own_file_at(database_path, key_path, dest)) {
    return would_replace(dest + " is " + own_file_text(database_path, dest, *own), copy);
  }
  return {};
}

std::expected<void, StorageError> refuse_copy_over_database_files(const std::string& database_path,
                                                                  const std::string& key_path,
                                                                  const std::string& dest, std::string_view copy) {
  if (auto r = refuse_database_files(database_path, key_path, dest, copy); !r) return r;
  for (const SideFile& side : side_files_of(dest, dest + kKeyFileSuffix)) {
    if (auto own = own_file_at(database_path, key_path, side.path)) {
      return would_replace(side.path + ", the " + std::string(side.label) + " of a copy at " + dest + ", is " +
                               own_file_text(database_path, side.path, *own),
                           copy);
    }
  }
  return {};
}

std::expected<void, StorageError> refuse_stray_side_files(FileSystem& fs, const std::string& database_path,
                                                          const std::string& key_path, std::string_view role) {
  const Creating creating{role, database_path};
  if (auto r = refuse_existing(fs, side_files_of(database_path, key_path), creating); !r) return r;
  if (database_path.empty()) return {};
  return refuse_rotated_generations(fs, creating);
}

std::expected<void, StorageError> refuse_stray_audit_files(FileSystem& fs, const std::string& database_path,
                                                           std::string_view role) {
  const Creating creating{role, database_path};
  const std::string live = audit::log_path(database_path);
  if (auto r = refuse_existing(fs,
                               {{"audit log", live},
                                {"audit rotation journal", audit::work_dir_path(live)},
                                {"audit upgrade image", audit::upgrade_image_path(live)}},
                               creating);
      !r) {
    return r;
  }
  return refuse_rotated_generations(fs, creating);
}

std::expected<std::string, StorageError> check_destination(FileSystem& fs, const std::string& dest,
                                                           std::string_view role) {
  // The destination itself first: a copy made there before has side files
  // of its own, which are no strays, and the destination is what is in the
  // way. It is refused as creating it would refuse it.
  auto st = fs.status(dest);
  if (!st) return std::unexpected(StorageError::io(st.error()).in_file(role, dest));
  if (st->type != EntryType::Missing) {
    const int error = st->type == EntryType::Directory ? EISDIR : EEXIST;
    return std::unexpected(StorageError::io(IoError::from_errno(error)).in_file(role, dest));
  }
  const std::string key_path = dest + kKeyFileSuffix;
  if (auto r = refuse_stray_side_files(fs, dest, key_path, role); !r) return std::unexpected(r.error());
  return key_path;
}

void remove_key_file_temporaries(FileSystem& fs, const std::string& key_path) {
  const auto [dir, key_name] = split_path(key_path);
  auto names = fs.list_directory(dir);
  if (!names || key_name.empty()) return;
  const std::string prefix = key_name + ".tmp.";
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool removed = false;
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) continue;
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    auto st = fs.status(path);
    if (!st || st->type != EntryType::Regular) continue;
    removed = fs.remove_file(path).has_value() || removed;
  }
  if (removed) (void)fs.sync_parent_dir(key_path);
}

}  // namespace roz::core
