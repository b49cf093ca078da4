// Crash safety of audit-log rotation and of the version-1 to version-2
// header upgrade: the rotation records and the recovery that finishes or
// undoes an interrupted rotation or upgrade.
//
// A rotation stages everything in the work directory W (<live>.rotation-work):
// the new empty live segment as W/new, every existing generation g moved to
// W/generation-g, then W/new published as the live file and the retained
// generations published as g + 1. Two authenticated records decide what a
// crash means: W/prepared (written before anything moves) says "roll back",
// W/committed (written once everything is published) says "complete". With
// no record, W holds only new files and is discarded. Records are written
// through a temporary file and a rename, so a record is either whole or
// absent; their MAC (under the audit key) keeps a forged record from making
// recovery move or delete files.
//
//   on disk                               recovery
//   no W                                  nothing
//   W, no record                          discard W (live must exist)
//   W/prepared                            roll back, then clean W
//   W/committed (+ identical prepared)    complete, then remove W
//
// Recovery deletes only the fixed names inside W and the staged generations
// an authentic committed record puts beyond retention. Any state these
// rules do not cover is reported and left on disk for inspection.
//
// The upgrade writes a version-2 copy of the live segment as <live>.upgrade
// and renames it over the live file; the rename is the commit point, so a
// surviving image is always discarded.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/audit_segment.h"

namespace roz::core {

struct RotationRecord {
  std::uint64_t rotation_id = 0;
  std::uint64_t created_ns = 0;
  std::uint32_t retention = 0;
  std::vector<std::uint32_t> generations;

  friend bool operator==(const RotationRecord&, const RotationRecord&) = default;
};

namespace audit {

using RecordTag = std::array<std::uint8_t, 8>;
inline constexpr RecordTag kPreparedTag = {'K', 'X', 'V', 'R', 'O', 'T', '0', '1'};
inline constexpr RecordTag kCommittedTag = {'K', 'X', 'V', 'R', 'O', 'T', 'C', '1'};
inline constexpr std::uint64_t kMaxRecordSize = 16777216;

// Paths inside W.
std::string work_new_path(const std::string& live);
std::string work_prepared_path(const std::string& live);
std::string work_committed_path(const std::string& live);

std::vector<std::uint8_t> encode_rotation_record(const RecordTag& tag, const RotationRecord& record,
                                                 crypto::KeyView audit_key);
std::expected<void, io::StorageError> write_rotation_record(FileSystem& fs, const std::string& path,
                                                            const RecordTag& tag, const RotationRecord& record,
                                                            crypto::KeyView audit_key);
// None when the file does not exist.
std::expected<std::optional<RotationRecord>, io::StorageError> read_rotation_record(FileSystem& fs,
                                                                                    const std::string& path,
                                                                                    const RecordTag& tag,
                                                                                    crypto::KeyView audit_key);

std::expected<void, io::StorageError> recover_rotation(FileSystem& fs, const std::string& live,
                                                       crypto::KeyView audit_key);
std::expected<void, io::StorageError> complete_rotation(FileSystem& fs, const std::string& live,
                                                        const RotationRecord& record);
std::expected<void, io::StorageError> remove_work_dir(FileSystem& fs, const std::string& live);
std::expected<void, io::StorageError> roll_back_rotation(FileSystem& fs, const std::string& live,
                                                         const RotationRecord& record);
std::expected<void, io::StorageError> discard_work_dir(FileSystem& fs, const std::string& live);

std::expected<void, io::StorageError> recover_upgrade(FileSystem& fs, const std::string& live);

// "audit rotation failed ({}); rollback also failed ({})".
io::StorageError rotation_and_rollback_failed(const io::StorageError& step, const io::StorageError& rollback);

}  // namespace audit
}  // namespace roz::core
