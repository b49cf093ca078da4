#include "core/side_files.h"

#include "core/atom_store.h"
#include "core/audit_segment.h"
#include "core/builder.h"
#include "core/key_store_format.h"
#include "core/region_store.h"

namespace roz::core {

using io::StorageError;

std::expected<void, StorageError> refuse_stray_side_file(FileSystem& fs, const std::string& path, const char* label) {
  auto st = fs.status(path);
  if (!st) return std::unexpected(StorageError::io(st.error()));
  if (st->type == EntryType::Missing) return {};
  return std::unexpected(StorageError::io(
      IoErrorKind::AlreadyExists, std::string(label) + " already exists at " + path +
                                      ", but its database does not. It belongs to a database that was deleted without "
                                      "it; move it aside to create a new one here."));
}

std::expected<void, StorageError> refuse_stray_audit_files(FileSystem& fs, const std::string& database_path) {
  const std::string live = audit::log_path(database_path);
  if (auto r = refuse_stray_side_file(fs, live, "audit log"); !r) return r;
  if (auto r = refuse_stray_side_file(fs, audit::work_dir_path(live), "audit rotation journal"); !r) return r;
  if (auto r = refuse_stray_side_file(fs, audit::upgrade_image_path(live), "audit upgrade image"); !r) return r;
  auto listing = audit::list_generations(fs, live);
  if (!listing) return std::unexpected(listing.error());
  if (listing->malformed || listing->has_retained()) {
    return std::unexpected(
        invalid_data("cannot create a new audit log while retained or malformed rotated generations remain"));
  }
  return {};
}

std::expected<std::string, StorageError> check_destination(FileSystem& fs, const std::string& dest) {
  const std::string key_path = dest + kKeyFileSuffix;
  if (auto r = refuse_stray_side_file(fs, key_path, "key file"); !r) return std::unexpected(r.error());
  if (auto r = refuse_stray_side_file(fs, key_store::with_extension(key_path, kRegionStoreExtension),
                                      "region key store");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = refuse_stray_side_file(fs, key_store::with_extension(key_path, kAtomStoreExtension), "atom key store");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = refuse_stray_audit_files(fs, dest); !r) return std::unexpected(r.error());
  return key_path;
}

}  // namespace roz::core
