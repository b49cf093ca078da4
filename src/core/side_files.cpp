#include "core/side_files.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "core/atom_store.h"
#include "core/audit_segment.h"
#include "core/builder.h"
#include "core/key_store_format.h"
#include "core/region_store.h"

namespace roz::core {

using io::StorageError;

namespace {

struct SideFile {
  const char* label;
  std::string path;
};

// Those of `candidates` that exist, refused together, each by name.
std::expected<void, StorageError> refuse_existing(FileSystem& fs, const std::vector<SideFile>& candidates) {
  std::vector<const SideFile*> found;
  for (const SideFile& candidate : candidates) {
    auto st = fs.status(candidate.path);
    if (!st) return std::unexpected(StorageError::io(st.error()));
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
std::expected<void, StorageError> refuse_rotated_generations(FileSystem& fs, const std::string& database_path) {
  auto listing = audit::list_generations(fs, audit::log_path(database_path));
  if (!listing) return std::unexpected(listing.error());
  if (listing->malformed || listing->has_retained()) {
    return std::unexpected(
        invalid_data("cannot create a new audit log while retained or malformed rotated generations remain"));
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> refuse_stray_side_files(FileSystem& fs, const std::string& database_path,
                                                          const std::string& key_path) {
  std::vector<SideFile> candidates{
      {"key file", key_path},
      {"region key store", key_store::with_extension(key_path, kRegionStoreExtension)},
      {"atom key store", key_store::with_extension(key_path, kAtomStoreExtension)},
  };
  if (!database_path.empty()) {
    const std::string live = audit::log_path(database_path);
    candidates.push_back({"audit log", live});
    candidates.push_back({"audit rotation journal", audit::work_dir_path(live)});
    candidates.push_back({"audit upgrade image", audit::upgrade_image_path(live)});
  }
  if (auto r = refuse_existing(fs, candidates); !r) return r;
  if (database_path.empty()) return {};
  return refuse_rotated_generations(fs, database_path);
}

std::expected<void, StorageError> refuse_stray_audit_files(FileSystem& fs, const std::string& database_path) {
  const std::string live = audit::log_path(database_path);
  if (auto r = refuse_existing(fs, {{"audit log", live},
                                    {"audit rotation journal", audit::work_dir_path(live)},
                                    {"audit upgrade image", audit::upgrade_image_path(live)}});
      !r) {
    return r;
  }
  return refuse_rotated_generations(fs, database_path);
}

std::expected<std::string, StorageError> check_destination(FileSystem& fs, const std::string& dest,
                                                           std::string_view role) {
  // The destination itself first: a copy made there before has side files
  // of its own, which are no strays, and the destination is what is in the
  // way. It is refused as creating it would refuse it.
  auto st = fs.status(dest);
  if (!st) return std::unexpected(StorageError::io(st.error()).in_file(role, dest));
  if (st->type != EntryType::Missing) {
    return std::unexpected(StorageError::io(IoError::from_errno(EEXIST)).in_file(role, dest));
  }
  const std::string key_path = dest + kKeyFileSuffix;
  if (auto r = refuse_stray_side_files(fs, dest, key_path); !r) return std::unexpected(r.error());
  return key_path;
}

}  // namespace roz::core
