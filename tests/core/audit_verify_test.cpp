#include "core/audit_verify.h"

#include <filesystem>
#include <functional>

#include "audit_fixture.h"

namespace roz::core {
namespace {

using test_audit::entry_offsets;
using test_audit::read_file;
using test_audit::write_file;

class AuditVerifyTest : public test_audit::AuditTest {
 protected:
  AuditSegmentReport verify() {
    auto r = audit::verify_segment(fs_, live(), key());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : AuditSegmentReport{};
  }
};

TEST_F(AuditVerifyTest, HeaderOnlySegmentVerifies) {
  auto log = create_log();
  const AuditSegmentReport r = verify();
  EXPECT_TRUE(r.chain_valid);
  EXPECT_EQ(r.entries_verified, 0u);
  EXPECT_FALSE(r.chain_break_at);
  EXPECT_FALSE(r.first_sequence);
}

TEST_F(AuditVerifyTest, DamageIsLocatedByItsSequence) {
  struct Case {
    const char* name;
    // Edits a fresh six-entry segment, given the entry offsets.
    std::function<void(std::vector<std::uint8_t>&, const std::vector<std::size_t>&)> damage;
    std::optional<std::uint64_t> break_at;
    std::uint64_t verified;
    std::uint64_t header_count;
  };
  const Case cases[] = {
      {"byte flipped in entry 5", [](auto& s, auto& at) { s[at[4] + 30] ^= 0x40; }, 5, 4, 6},
      // Entry 4 stands where 3 belongs: the chain breaks at 3, whatever
      // the entry found there claims.
      {"entry 3 cut out",
       [](auto& s, auto& at) { s.erase(s.begin() + static_cast<long>(at[2]), s.begin() + static_cast<long>(at[3])); },
       3, 2, 6},
      {"sequence of entry 4 raised", [](auto& s, auto& at) { s[at[3] + 22] ^= 0x10; }, 4, 3, 6},
      {"sequence of entry 1 raised", [](auto& s, auto& at) { s[at[0] + 22] ^= 0x10; }, 1, 0, 6},
      {"MAC of entry 1 flipped", [](auto& s, auto& at) { s[at[1] - 1] ^= 0x80; }, 1, 0, 6},
      {"tag of entry 3 overwritten", [](auto& s, auto& at) { s[at[2]] = 'X'; }, 3, 2, 6},
      {"last entry torn", [](auto& s, auto& at) { s.resize(at[5] + 40); }, std::nullopt, 5, 6},
      {"last entry's length raised past the end", [](auto& s, auto& at) { s[at[5] + 5] ^= 0x01; }, std::nullopt, 5,
       6},
      // Complete entries that fail their checks are no torn append.
      {"last entry's kind zeroed", [](auto& s, auto& at) { s[at[5] + 24] = s[at[5] + 25] = 0; }, 6, 5, 6},
      {"last entry's length lowered", [](auto& s, auto& at) { s[at[5] + 4] ^= 0x04; }, 6, 5, 6},
      {"bytes after the last entry", [](auto& s, auto&) { s.insert(s.end(), {'j', 'u', 'n', 'k'}); }, 7, 6, 6},
      {"first tag corrupted", [](auto& s, auto& at) { s[at[0] + 1] = 'X'; }, 1, 0, 6},
      {"seed altered", [](auto& s, auto&) { s[40] ^= 1; }, 1, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(live());
    {
      auto log = create_log();
      append_n(*log, 6, AuditEvent::BackupCreated, {4, 0, '/', 't', 'm', 'p'});
    }
    std::vector<std::uint8_t> seg = read_file(live());
    c.damage(seg, entry_offsets(seg));
    write_file(live(), seg);
    const AuditSegmentReport r = verify();
    EXPECT_EQ(r.chain_valid, !c.break_at);
    EXPECT_EQ(r.chain_break_at, c.break_at);
    EXPECT_EQ(r.entries_verified, c.verified);
    EXPECT_EQ(r.header_entry_count, c.header_count);
    if (c.verified > 0) {
      EXPECT_EQ(r.last_sequence, c.verified);
    }
  }
}

// Every single-byte change of a small log, at every position and with
// several masks (the high bytes of a sequence included): a reported break
// is the sequence of the entry that holds the changed byte (1 for the
// header's seed), never a number read from the changed bytes, and the
// entries before it verify.
TEST_F(AuditVerifyTest, EverySingleByteChangeBreaksAtTheEntryItHits) {
  for (const std::uint32_t version : {1u, 2u}) {
    std::filesystem::remove(live());
    {
      auto log = create_log(version);
      append_n(*log, 3, AuditEvent::BackupCreated, {4, 0, '/', 't', 'm', 'p'});
    }
    const std::vector<std::uint8_t> pristine = read_file(live());
    const std::vector<std::size_t> at = entry_offsets(pristine);
    ASSERT_EQ(at.size(), 3u);
    // The sequence of the entry that holds byte `p`.
    const auto entry_of = [&](std::size_t p) -> std::uint64_t {
      std::uint64_t sequence = 1;
      for (std::size_t i = 0; i < at.size(); ++i) {
        if (p >= at[i]) sequence = i + 1;
      }
      return sequence;
    };
    std::size_t breaks = 0;
    for (std::size_t p = 0; p < pristine.size(); ++p) {
      for (const std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
        SCOPED_TRACE("version " + std::to_string(version) + ", byte " + std::to_string(p) + " ^ " +
                     std::to_string(mask));
        std::vector<std::uint8_t> seg = pristine;
        seg[p] ^= mask;
        write_file(live(), seg);
        auto r = audit::verify_segment(fs_, live(), key());
        if (!r) {
          EXPECT_LT(p, 8u) << r.error().message();  // magic or version
          continue;
        }
        if (!r->chain_break_at) {
          EXPECT_TRUE(r->chain_valid);
          continue;
        }
        ++breaks;
        EXPECT_FALSE(r->chain_valid);
        EXPECT_EQ(*r->chain_break_at, entry_of(p));
        EXPECT_EQ(r->entries_verified, *r->chain_break_at - 1);
      }
    }
    EXPECT_GT(breaks, pristine.size());
  }
}

TEST_F(AuditVerifyTest, RefusesWhileRecoveryIsPending) {
  auto log = create_log();
  std::filesystem::create_directory(audit::work_dir_path(live()));
  auto r = log->verify_live();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "audit log " + live() + ": I/O error: audit rotation recovery is pending; reopen the database before "
                                    "verification");
  std::filesystem::remove(audit::work_dir_path(live()));
  write_file(audit::upgrade_image_path(live()), {1});
  auto h = audit::open_history(fs_, db_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            "I/O error: audit upgrade recovery is pending; reopen the database before verification");
}

class AuditHistoryTest : public test_audit::AuditTest {
 protected:
  // A log rotated after every two entries, holding generations 0 to n.
  void build(std::uint32_t retained) {
    AuditConfig config;
    config.max_file_size = 64 + 2 * 60;
    config.max_rotated_files = retained;
    auto log = create_log(2, config);
    append_n(*log, 2 * static_cast<int>(retained) + 1);
  }

  std::vector<AuditHistoryRow> rows() {
    auto history = audit::open_history(fs_, db_);
    EXPECT_TRUE(history) << history.error().message();
    auto rows = audit::verify_history(fs_, *history, key(), kFileId);
    EXPECT_TRUE(rows) << rows.error().message();
    return *rows;
  }
};

TEST_F(AuditHistoryTest, RotatedHistoryVerifiesAcrossGenerations) {
  build(2);
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& row : r) EXPECT_TRUE(row.report.chain_valid) << row.generation;
  EXPECT_EQ(r[2].report.first_sequence, 1u);
  EXPECT_EQ(r[0].report.last_sequence, 5u);
}

// A generation whose only entry is damaged holds nothing that places the
// break; the generation before it does.
TEST_F(AuditHistoryTest, ABrokenFirstEntryIsPlacedByTheGenerationBefore) {
  build(2);
  const std::string live_path = live();
  std::vector<std::uint8_t> g0 = read_file(live_path);
  const std::vector<std::size_t> at = entry_offsets(g0);
  ASSERT_EQ(at.size(), 1u);
  g0[at[0] + 22] ^= 0x10;  // a high byte of its sequence
  write_file(live_path, g0);
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].report.chain_valid);
  EXPECT_EQ(r[0].report.chain_break_at, 5u);
  EXPECT_TRUE(r[1].report.chain_valid);
  EXPECT_EQ(r[1].report.last_sequence, 4u);
  // Alone, the segment cannot tell where it stands.
  auto alone = audit::verify_segment(fs_, live_path, key());
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->chain_break_at, 1u);
}

TEST_F(AuditHistoryTest, GapsAndForeignGenerationsAreMarked) {
  build(2);
  std::filesystem::remove(audit::generation_path(live(), 1));
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].report.chain_valid);
  EXPECT_EQ(r[0].report.chain_break_at, r[0].report.first_sequence);
  EXPECT_TRUE(r[1].report.chain_valid);

  std::filesystem::remove_all(dir_.path() + "/");
  std::filesystem::create_directories(dir_.path());
  build(2);
  std::vector<std::uint8_t> g2 = read_file(audit::generation_path(live(), 2));
  g2[8] ^= 1;  // file_id
  write_file(audit::generation_path(live(), 2), g2);
  r = rows();
  EXPECT_TRUE(r[0].report.chain_valid);
  EXPECT_TRUE(r[1].report.chain_valid);
  EXPECT_FALSE(r[2].report.chain_valid);
}

TEST(AuditDetail, DecodesEachKindOfDetail) {
  using K = AuditDetail::Kind;
  struct Case {
    std::uint16_t kind;
    std::vector<std::uint8_t> detail;
    K expect;
  };
  const Case cases[] = {
      {1, {0, 1}, K::CipherAndKdf},
      {1, {0, 2}, K::Undecoded},
      {1, {2, 0}, K::Undecoded},
      {1, {0}, K::Undecoded},
      {5, {2, 0, 'a', 'b'}, K::Text},
      {6, {3, 0, 'a', 'b'}, K::Undecoded},
      {7, {1, 0, 0xFF}, K::Undecoded},
      {7, {0}, K::Undecoded},
      {8, {7, 0, 0, 0}, K::ErrorCount},
      {8, {7, 0, 0}, K::Undecoded},
      {2, {}, K::None},
      {3, {1}, K::Undecoded},
  };
  for (const Case& c : cases) {
    const AuditDetail d = audit::decode_detail(c.kind, c.detail);
    EXPECT_EQ(d.kind, c.expect) << c.kind << " " << c.detail.size();
  }
  EXPECT_EQ(audit::decode_detail(5, std::vector<std::uint8_t>{2, 0, 'a', 'b'}).text, "ab");
  EXPECT_EQ(audit::decode_detail(8, std::vector<std::uint8_t>{7, 1, 0, 0}).count, 263u);
  EXPECT_EQ(audit::decode_detail(1, std::vector<std::uint8_t>{0, 1}).kdf, 1);
}

}  // namespace
}  // namespace roz::core
