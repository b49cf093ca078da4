#include "core/audit_rotation.h"

#include <algorithm>

#include "platform/bytes.h"
#include "platform/constant_time.h"
#include "platform/hmac_sha256.h"

namespace roz::core::audit {

using io::StorageError;
using platform::load_le;
using platform::store_le;

namespace {

using Result = std::expected<void, StorageError>;

std::unexpected<StorageError> io_error(IoError e) { return std::unexpected(StorageError::io(std::move(e))); }
std::unexpected<StorageError> data_error(std::string text) { return std::unexpected(invalid_data(std::move(text))); }

std::string in_work_dir(const std::string& live, const char* name) { return work_dir_path(live) + "/" + name; }

// Flushing the directory that holds this never-created name flushes W.
std::string work_dir_sync_path(const std::string& live) { return in_work_dir(live, ".directory-sync"); }

std::expected<EntryType, StorageError> type_of(FileSystem& fs, const std::string& path) {
  auto st = fs.status(path);
  if (!st) return io_error(st.error());
  return st->type;
}

std::expected<bool, StorageError> exists(FileSystem& fs, const std::string& path) {
  auto t = type_of(fs, path);
  if (!t) return std::unexpected(t.error());
  return *t != EntryType::Missing;
}

// Whether generation g exists at its staging path and at its own path.
std::expected<std::pair<bool, bool>, StorageError> staged_and_in_place(FileSystem& fs, const std::string& live,
                                                                       std::uint32_t g) {
  auto staged = exists(fs, staging_path(live, g));
  if (!staged) return std::unexpected(staged.error());
  auto in_place = exists(fs, generation_path(live, g));
  if (!in_place) return std::unexpected(in_place.error());
  return std::pair{*staged, *in_place};
}

Result rename_regular(FileSystem& fs, const std::string& from, const std::string& to) {
  if (auto r = require_regular(fs, from); !r) return r;
  if (auto r = fs.rename(from, to); !r) return io_error(r.error());
  return {};
}

Result sync_parent(FileSystem& fs, const std::string& path) {
  if (auto r = fs.sync_parent_dir(path); !r) return io_error(r.error());
  return {};
}

// The first entry of W, or none when it is empty.
std::expected<std::optional<std::string>, StorageError> first_entry(FileSystem& fs, const std::string& live,
                                                                    std::optional<std::string_view> allowed) {
  auto names = fs.list_directory(work_dir_path(live));
  if (!names) return io_error(names.error());
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (allowed && name == *allowed) continue;
    return work_dir_path(live) + "/" + name;
  }
  return std::optional<std::string>{};
}

Result require_empty_work_dir(FileSystem& fs, const std::string& live, std::optional<std::string_view> allowed) {
  auto first = first_entry(fs, live, allowed);
  if (!first) return std::unexpected(first.error());
  if (*first) return data_error("unexpected audit rotation artifact: " + **first);
  return {};
}

Result remove_known_then_dir(FileSystem& fs, const std::string& live) {
  for (const char* name : {"new", "prepared", "prepared.tmp", "committed", "committed.tmp"}) {
    if (auto r = remove_regular_if_present(fs, in_work_dir(live, name)); !r) return r;
  }
  if (auto r = require_empty_work_dir(fs, live, std::nullopt); !r) return r;
  if (auto r = fs.remove_directory(work_dir_path(live)); !r) return io_error(r.error());
  return sync_parent(fs, live);
}

}  // namespace

StorageError rotation_and_rollback_failed(const StorageError& step, const StorageError& rollback) {
  return StorageError::io(IoErrorKind::Other, "audit rotation failed (" + error_text(step) +
                                                  "); rollback also failed (" + error_text(rollback) + ")");
}

std::string work_new_path(const std::string& live) { return in_work_dir(live, "new"); }
std::string work_prepared_path(const std::string& live) { return in_work_dir(live, "prepared"); }
std::string work_committed_path(const std::string& live) { return in_work_dir(live, "committed"); }

std::vector<std::uint8_t> encode_rotation_record(const RecordTag& tag, const RotationRecord& r,
                                                 crypto::KeyView audit_key) {
  const std::size_t n = r.generations.size();
  std::vector<std::uint8_t> b(36 + 4 * n);
  std::copy(tag.begin(), tag.end(), b.begin());
  store_le<std::uint32_t>(b, 8, 1);
  store_le<std::uint64_t>(b, 12, r.rotation_id);
  store_le<std::uint64_t>(b, 20, r.created_ns);
  store_le<std::uint32_t>(b, 28, r.retention);
  store_le<std::uint32_t>(b, 32, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) store_le<std::uint32_t>(b, 36 + 4 * i, r.generations[i]);
  const auto mac = platform::hmac_sha256(audit_key, b);
  b.insert(b.end(), mac.begin(), mac.end());
  return b;
}

Result write_rotation_record(FileSystem& fs, const std::string& path, const RecordTag& tag,
                             const RotationRecord& record, crypto::KeyView audit_key) {
  if (record.generations.size() >= (std::uint64_t{1} << 32)) {
    return data_error("audit rotation generation list is too large");
  }
  if (36 + 4 * std::uint64_t{record.generations.size()} >= kMaxRecordSize - 31) {
    return data_error("audit rotation record is too large");
  }
  const std::vector<std::uint8_t> bytes = encode_rotation_record(tag, record, audit_key);
  const std::string temp = path + ".tmp";
  auto fd = fs.create_new(temp, 0600);
  if (!fd) return io_error(fd.error());
  if (auto w = fs.write_at(fd->get(), 0, bytes); !w) return io_error(w.error());
  if (auto f = fs.flush(fd->get()); !f) return io_error(f.error());
  fd->reset();
  if (auto r = fs.rename(temp, path); !r) return io_error(r.error());
  return sync_parent(fs, path);
}

std::expected<std::optional<RotationRecord>, StorageError> read_rotation_record(FileSystem& fs, const std::string& path,
                                                                                const RecordTag& tag,
                                                                                crypto::KeyView audit_key) {
  auto fd = fs.open_regular(path, false);
  if (!fd) {
    if (fd.error().kind() == IoErrorKind::NotFound) return std::optional<RotationRecord>{};
    return io_error(fd.error());
  }
  auto size = fs.size(fd->get());
  if (!size) return io_error(size.error());
  if (*size > kMaxRecordSize) return data_error("audit rotation record is not a bounded regular file");
  // Read through one byte past the limit: the file may have grown since it
  // was measured.
  std::vector<std::uint8_t> b;
  std::vector<std::uint8_t> chunk(kScanChunk);
  while (b.size() <= kMaxRecordSize) {
    auto n = fs.read_some_at(fd->get(), b.size(), chunk);
    if (!n) return io_error(n.error());
    if (*n == 0) break;
    b.insert(b.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (b.size() > kMaxRecordSize) return data_error("audit rotation record is not a bounded regular file");
  if (b.size() < 68) return data_error("audit rotation record is truncated");
  if (!std::equal(tag.begin(), tag.end(), b.begin())) return data_error("audit rotation record has invalid magic");
  if (load_le<std::uint32_t>(b, 8) != 1) return data_error("audit rotation record has unknown version");
  const std::uint32_t count = load_le<std::uint32_t>(b, 32);
  if (b.size() != 68 + 4 * std::uint64_t{count}) {
    return data_error("audit rotation record has inconsistent generation count");
  }
  const std::span<const std::uint8_t> body = std::span(b).first(b.size() - 32);
  const auto mac = platform::hmac_sha256(audit_key, body);
  if (!platform::constant_time_equal(mac, std::span(b).last(32))) {
    return data_error("audit rotation record authentication failed");
  }
  RotationRecord r;
  r.rotation_id = load_le<std::uint64_t>(b, 12);
  r.created_ns = load_le<std::uint64_t>(b, 20);
  r.retention = load_le<std::uint32_t>(b, 28);
  if (r.retention == 0) return data_error("audit rotation record has zero retention");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t g = load_le<std::uint32_t>(b, 36 + 4 * std::size_t{i});
    if (g != i) return data_error("audit rotation record has an invalid generation list");
    r.generations.push_back(g);
  }
  if (r.generations.empty()) return data_error("audit rotation record has an invalid generation list");
  return r;
}

Result recover_rotation(FileSystem& fs, const std::string& live, crypto::KeyView audit_key) {
  auto w = type_of(fs, work_dir_path(live));
  if (!w) return std::unexpected(w.error());
  if (*w == EntryType::Missing) return {};
  if (*w != EntryType::Directory) return data_error("audit rotation work path is not a directory");

  auto prepared = read_rotation_record(fs, work_prepared_path(live), kPreparedTag, audit_key);
  if (!prepared) return std::unexpected(prepared.error());
  auto committed = read_rotation_record(fs, work_committed_path(live), kCommittedTag, audit_key);
  if (!committed) return std::unexpected(committed.error());

  if (*committed) {
    if (*prepared && **prepared != **committed)
      return data_error("audit rotation prepared and committed records disagree");
    if (auto r = complete_rotation(fs, live, **committed); !r) return r;
    return remove_work_dir(fs, live);
  }
  if (*prepared) return roll_back_rotation(fs, live, **prepared);
  return discard_work_dir(fs, live);
}

Result complete_rotation(FileSystem& fs, const std::string& live, const RotationRecord& record) {
  auto live_exists = exists(fs, live);
  if (!live_exists) return std::unexpected(live_exists.error());
  auto new_exists = exists(fs, work_new_path(live));
  if (!new_exists) return std::unexpected(new_exists.error());
  if (!*live_exists || *new_exists) return data_error("committed audit rotation is missing its live successor");
  if (auto r = require_regular(fs, live); !r) return r;

  auto listing = list_generations(fs, live);
  if (!listing) return data_error("cannot inspect committed audit rotation: " + error_text(listing.error()));
  std::vector<std::uint32_t> expected{0};
  for (std::uint32_t g : record.generations) {
    if (g < record.retention) expected.push_back(g + 1);
  }
  std::vector<std::uint32_t> found;
  for (const Generation& g : listing->generations) found.push_back(g.number);
  if (listing->malformed || found != expected) {
    return data_error("committed audit generations do not match the authenticated rotation record");
  }
  for (const Generation& g : listing->generations) {
    if (auto r = require_regular(fs, g.path); !r) return r;
  }
  for (std::uint32_t g : record.generations) {
    if (g >= record.retention) continue;
    auto staged = exists(fs, staging_path(live, g));
    if (!staged) return std::unexpected(staged.error());
    if (*staged) return data_error("committed audit generation " + std::to_string(g) + " was not published");
  }
  for (std::uint32_t g : record.generations) {
    if (g < record.retention) continue;
    if (auto r = remove_regular_if_present(fs, staging_path(live, g)); !r) return r;
  }
  if (auto r = sync_parent(fs, live); !r) return r;
  return sync_parent(fs, work_dir_sync_path(live));
}

Result remove_work_dir(FileSystem& fs, const std::string& live) {
  for (const char* name : {"prepared", "prepared.tmp", "committed.tmp"}) {
    if (auto r = remove_regular_if_present(fs, in_work_dir(live, name)); !r) return r;
  }
  if (auto r = sync_parent(fs, work_dir_sync_path(live)); !r) return r;
  if (auto r = require_empty_work_dir(fs, live, "committed"); !r) return r;
  // The committed record goes last: until then a repeat of these steps
  // still knows the rotation was committed.
  if (auto r = remove_regular_if_present(fs, work_committed_path(live)); !r) return r;
  if (auto r = sync_parent(fs, work_dir_sync_path(live)); !r) return r;
  if (auto r = require_empty_work_dir(fs, live, std::nullopt); !r) return r;
  if (auto r = fs.remove_directory(work_dir_path(live)); !r) return io_error(r.error());
  return sync_parent(fs, live);
}

Result roll_back_rotation(FileSystem& fs, const std::string& live, const RotationRecord& record) {
  const std::string new_path = work_new_path(live);
  auto new_exists = exists(fs, new_path);
  if (!new_exists) return std::unexpected(new_exists.error());
  const auto& gens = record.generations;

  if (*new_exists) {
    // The new segment was never published: put staged generations back.
    if (auto r = require_regular(fs, new_path); !r) return r;
    for (auto it = gens.rbegin(); it != gens.rend(); ++it) {
      const std::string s = staging_path(live, *it);
      const std::string o = generation_path(live, *it);
      auto placed = staged_and_in_place(fs, live, *it);
      if (!placed) return std::unexpected(placed.error());
      if (placed->first == placed->second) {
        return data_error("ambiguous audit rotation staging state for generation " + std::to_string(*it));
      }
      if (placed->first) {
        if (auto r = rename_regular(fs, s, o); !r) return r;
      } else if (auto r = require_regular(fs, o); !r) {
        return r;
      }
    }
  } else {
    // Published: unpublish the retained generations and the new segment,
    // then restore every generation from its staging path.
    for (auto it = gens.rbegin(); it != gens.rend(); ++it) {
      if (*it >= record.retention) continue;
      const std::string s = staging_path(live, *it);
      auto s_exists = exists(fs, s);
      if (!s_exists) return std::unexpected(s_exists.error());
      if (*s_exists) continue;
      const std::string p = generation_path(live, *it + 1);
      auto p_exists = exists(fs, p);
      if (!p_exists) return std::unexpected(p_exists.error());
      if (!*p_exists) return data_error("missing published audit generation " + std::to_string(*it + 1));
      if (auto r = rename_regular(fs, p, s); !r) return r;
    }
    auto live_exists = exists(fs, live);
    if (!live_exists) return std::unexpected(live_exists.error());
    if (!*live_exists) return data_error("published audit successor is missing during rollback");
    if (auto r = rename_regular(fs, live, new_path); !r) return r;
    for (auto it = gens.rbegin(); it != gens.rend(); ++it) {
      auto placed = staged_and_in_place(fs, live, *it);
      if (!placed) return std::unexpected(placed.error());
      if (!placed->first || placed->second) {
        return data_error("cannot restore audit generation " + std::to_string(*it));
      }
      if (auto r = rename_regular(fs, staging_path(live, *it), generation_path(live, *it)); !r) return r;
    }
  }
  if (auto r = remove_regular_if_present(fs, new_path); !r) return r;
  if (auto r = sync_parent(fs, live); !r) return r;
  if (auto r = sync_parent(fs, work_dir_sync_path(live)); !r) return r;
  return remove_known_then_dir(fs, live);
}

Result discard_work_dir(FileSystem& fs, const std::string& live) {
  auto live_exists = exists(fs, live);
  if (!live_exists) return std::unexpected(live_exists.error());
  if (!*live_exists) return data_error("audit rotation work exists but the live log is missing");
  if (auto r = require_regular(fs, live); !r) return r;
  return remove_known_then_dir(fs, live);
}

Result recover_upgrade(FileSystem& fs, const std::string& live) {
  const std::string image = upgrade_image_path(live);
  auto image_exists = exists(fs, image);
  if (!image_exists) return std::unexpected(image_exists.error());
  if (!*image_exists) return {};
  auto live_exists = exists(fs, live);
  if (!live_exists) return std::unexpected(live_exists.error());
  if (!*live_exists) return data_error("audit upgrade image exists without a live audit log");
  if (auto r = require_regular(fs, live); !r) return r;
  if (auto r = remove_regular_if_present(fs, image); !r) return r;
  return sync_parent(fs, image);
}

}  // namespace roz::core::audit
