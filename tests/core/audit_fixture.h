// Shared pieces of the audit-log tests: a directory with a database path,
// a fixed audit key, and helpers to read and edit the files directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/audit_log.h"
#include "core/audit_rotation.h"
#include "support/fault_injecting_fs.h"
#include "support/temp_dir.h"

namespace roz::core::test_audit {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

inline std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

// Offsets of the entries of a segment, found by walking the length fields.
inline std::vector<std::size_t> entry_offsets(const std::vector<std::uint8_t>& seg) {
  std::vector<std::size_t> out;
  std::size_t at = 64;
  while (at + 8 <= seg.size()) {
    const std::uint32_t len = le32(seg, at + 4);
    if (at + 4 + len > seg.size()) break;
    out.push_back(at);
    at += 4 + len;
  }
  return out;
}

class AuditTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kFileId = 0x1122334455667788;

  AuditTest() {
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0xA0 + i);
  }

  crypto::KeyView key() const { return key_; }
  std::string live() const { return audit::log_path(db_); }

  std::unique_ptr<AuditLog> create_log(std::uint32_t version = 2, AuditConfig config = {}) {
    auto log = AuditLog::create(fs_, live(), kFileId, key(), config, version);
    EXPECT_TRUE(log) << log.error().message();
    if (!log) return nullptr;
    (*log)->clear_provisional();
    return std::move(*log);
  }

  std::unique_ptr<AuditLog> open_log(AuditConfig config = {}, bool require_v2 = false) {
    auto log = AuditLog::open(fs_, live(), kFileId, key(), config, require_v2);
    EXPECT_TRUE(log) << log.error().message();
    if (!log) return nullptr;
    return std::move(*log);
  }

  void append_n(AuditLog& log, int n, AuditEvent kind = AuditEvent::DatabaseOpened,
                std::vector<std::uint8_t> detail = {}) {
    for (int i = 0; i < n; ++i) {
      auto r = log.append(kind, detail);
      ASSERT_TRUE(r) << r.error().message();
    }
  }

  // Every generation's bytes, by generation number.
  std::map<std::uint32_t, std::vector<std::uint8_t>> generations() {
    std::map<std::uint32_t, std::vector<std::uint8_t>> out;
    auto listing = audit::list_generations(FileSystem::posix(), live());
    EXPECT_TRUE(listing);
    if (listing) {
      EXPECT_FALSE(listing->malformed);
      for (const auto& g : listing->generations) out[g.number] = read_file(g.path);
    }
    return out;
  }

  test::TempDir dir_;
  std::string db_ = dir_.file("db");
  std::array<std::uint8_t, 32> key_{};
  test::FaultInjectingFs fs_;
};

}  // namespace roz::core::test_audit
