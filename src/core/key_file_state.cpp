#include "core/key_file_state.h"

#include <algorithm>

#include "core/audit_segment.h"

namespace roz::core {

using io::StorageError;

std::expected<std::vector<std::uint8_t>, StorageError> read_exact_size_file(FileSystem& fs, const std::string& path,
                                                                            std::size_t size, std::string_view role) {
  const auto fail = [&](StorageError e) { return std::unexpected(std::move(e).in_file(role, path)); };
  auto fd = fs.open_regular(path, false);
  if (!fd) return fail(StorageError::io(fd.error()));
  auto found = fs.size(fd->get());
  if (!found) return fail(StorageError::io(found.error()));
  if (*found != size) {
    return fail(invalid_data("incorrect size: expected " + std::to_string(size) + " bytes, found " +
                             std::to_string(*found)));
  }
  std::vector<std::uint8_t> bytes(size);
  if (auto r = fs.read_exact_at(fd->get(), 0, bytes); !r) return fail(StorageError::io(r.error()));
  std::array<std::uint8_t, 1> extra;
  auto more = fs.read_some_at(fd->get(), size, extra);
  if (!more) return fail(StorageError::io(more.error()));
  if (*more != 0) return fail(invalid_data("its size changed while it was being read"));
  return bytes;
}

std::expected<void, StorageError> check_key_file_fields(const crypto::KeyFile& k) {
  if (k.magic != crypto::kKeyFileMagic) return std::unexpected(StorageError::InvalidKeyFileMagic{});
  if (k.version != crypto::kKeyFileVersion) return std::unexpected(StorageError::UnsupportedVersion{k.version});
  if (k.cipher_id > 1) return std::unexpected(StorageError::UnsupportedCipher{k.cipher_id});
  if (k.kdf_id > 1) return std::unexpected(StorageError::UnsupportedKdf{k.kdf_id});
  if (!crypto::valid_key_file_flags(k.flags) || k.reserved_flag > 1 ||
      std::any_of(k.zero.begin(), k.zero.end(), [](std::uint8_t z) { return z != 0; })) {
    return std::unexpected(StorageError::KeyFileIntegrity{});
  }
  return {};
}

KeyFileState::KeyFileState(FileSystem& fs, std::string path, crypto::KeyFile record, platform::SecretKey mac_key)
    : fs_(fs), path_(std::move(path)), record_(record), mac_key_(std::move(mac_key)) {}

std::expected<crypto::KeyFile, StorageError> KeyFileState::reread() const {
  auto bytes = read_exact_size_file(fs_, path_, crypto::kKeyFileSize, kKeyFileRole);
  if (!bytes) return std::unexpected(bytes.error());
  const auto raw = std::span<const std::uint8_t, crypto::kKeyFileSize>(bytes->data(), crypto::kKeyFileSize);
  const crypto::KeyFile found = crypto::KeyFile::decode(raw);
  if (auto ok = check_key_file_fields(found); !ok) return std::unexpected(std::move(ok.error()).in_file(kKeyFileRole, path_));
  // Byte equality with the record verified at open stands for the tag.
  const crypto::KeyFileBytes expected = record_.encode();
  if (!std::equal(expected.begin(), expected.end(), bytes->begin())) {
    return std::unexpected(StorageError(StorageError::KeyFileIntegrity{}).in_file(kKeyFileRole, path_));
  }
  return found;
}

std::expected<std::optional<io::IoError>, StorageError> KeyFileState::write(const crypto::KeyFile& record) {
  const crypto::KeyFileBytes bytes = record.encode();
  io::AtomicReplaceOutcome outcome = fs_.atomic_replace(path_, bytes, io::FileMode::KeyMaterial);
  switch (outcome.kind) {
    case io::AtomicReplaceOutcome::Kind::NotReplaced:
      return std::unexpected(StorageError::io(std::move(*outcome.error)));
    case io::AtomicReplaceOutcome::Kind::ReplacedNotDurable:
      record_ = record;
      return std::move(outcome.error);
    case io::AtomicReplaceOutcome::Kind::Replaced:
      record_ = record;
      return std::optional<io::IoError>{};
  }
  return std::optional<io::IoError>{};
}

}  // namespace roz::core
