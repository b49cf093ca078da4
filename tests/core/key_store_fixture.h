// Shared pieces of the key-store tests: a directory, a store key, and
// helpers that read and write slot copies of a store file directly.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "audit_fixture.h"
#include "core/key_store_format.h"

namespace roz::core::test_keys {

using test_audit::read_file;
using test_audit::write_file;

class KeyStoreTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kFileId = 0x5566778899AABBCC;

  KeyStoreTest() {
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0x30 + i);
  }

  crypto::KeyView key() const { return key_; }

  // The decoded copy at (slot, which) of the file at `path`.
  std::optional<KeyRecord> copy_of(const std::string& path, std::uint32_t slot, std::uint32_t which) {
    const std::vector<std::uint8_t> file = read_file(path);
    const std::uint64_t at = key_store::copy_offset(slot, which);
    if (file.size() < at + kStoreBlock) return std::nullopt;
    return key_store::decode_slot_copy(key(), key_store::block_at(file, at));
  }

  void put_copy(const std::string& path, std::uint32_t slot, std::uint32_t which, const KeyRecord& r) {
    std::vector<std::uint8_t> file = read_file(path);
    const StoreBlock b = key_store::encode_slot(r, key());
    std::copy(b.begin(), b.end(), file.begin() + static_cast<long>(key_store::copy_offset(slot, which)));
    write_file(path, file);
  }

  static KeyRecord live(std::uint64_t id, std::uint64_t gen) {
    KeyRecord r{id, gen, {}, SlotState::Live};
    r.wrapped_key.fill(static_cast<std::uint8_t>(id));
    return r;
  }
  static KeyRecord tomb(std::uint64_t gen) { return KeyRecord{0, gen, {}, SlotState::Tombstone}; }

  static bool is(const std::optional<KeyRecord>& r, SlotState state, std::uint64_t gen) {
    return r && r->state == state && r->gen == gen;
  }

  static mode_t bits(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  test::TempDir dir_;
  std::array<std::uint8_t, 32> key_{};
  test::FaultInjectingFs fs_;
};

}  // namespace roz::core::test_keys
