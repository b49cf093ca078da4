#include "core/audit_rotation.h"

#include <filesystem>

#include "audit_fixture.h"
#include "platform/bytes.h"

namespace roz::core {
namespace {

using test_audit::entry_offsets;
using test_audit::exists;
using test_audit::le64;
using test_audit::read_file;
using test_audit::write_file;
using Effect = test::FaultInjectingFs::Effect;
using Segments = std::map<std::uint32_t, std::vector<std::uint8_t>>;

// Two entries fill a segment.
AuditConfig small_segments(std::uint32_t retained) {
  AuditConfig c;
  c.max_file_size = 64 + 2 * 60;
  c.max_rotated_files = retained;
  return c;
}

std::vector<std::uint64_t> sequences(const std::vector<std::uint8_t>& seg) {
  std::vector<std::uint64_t> out;
  for (std::size_t at : entry_offsets(seg)) out.push_back(le64(seg, at + 16));
  return out;
}

class AuditRotationTest : public test_audit::AuditTest {
 protected:
  // A fresh database path in its own directory.
  void fresh(const std::string& name) {
    std::filesystem::create_directory(dir_.file(name));
    db_ = dir_.file(name) + "/db";
  }

  void expect_clean_and_valid() {
    EXPECT_FALSE(exists(audit::work_dir_path(live())));
    EXPECT_FALSE(exists(audit::upgrade_image_path(live())));
    auto history = audit::open_history(fs_, db_);
    ASSERT_TRUE(history) << history.error().message();
    auto rows = audit::verify_history(fs_, *history, key(), kFileId);
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) EXPECT_TRUE(row.report.chain_valid) << "generation " << row.generation;
  }
};

TEST_F(AuditRotationTest, RotationShiftsGenerationsAndDropsTheOldest) {
  const AuditConfig config = small_segments(3);
  auto log = create_log(2, config);
  append_n(*log, 8);  // generations 0..3 hold 7,8 | 5,6 | 3,4 | 1,2
  const Segments before = generations();
  ASSERT_EQ(before.size(), 4u);
  append_n(*log, 1);
  const Segments after = generations();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after.at(1), before.at(0));
  EXPECT_EQ(after.at(2), before.at(1));
  EXPECT_EQ(after.at(3), before.at(2));
  EXPECT_EQ(sequences(after.at(0)), std::vector<std::uint64_t>{9});

  // The new segment starts where generation 1 ends.
  const auto& live_seg = after.at(0);
  const auto& g1 = after.at(1);
  EXPECT_EQ(std::vector<std::uint8_t>(live_seg.begin() + 32, live_seg.begin() + 64),
            std::vector<std::uint8_t>(g1.end() - 32, g1.end()));
  expect_clean_and_valid();
}

TEST_F(AuditRotationTest, RotationThreshold) {
  struct Case {
    std::uint64_t max_file_size;
    int entries_before;
    bool rotates;
  };
  const Case cases[] = {{124, 1, true}, {125, 1, false}, {64, 0, false}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_file_size);
    fresh("t" + std::to_string(run++));
    AuditConfig config;
    config.max_file_size = c.max_file_size;
    auto log = create_log(2, config);
    append_n(*log, c.entries_before);
    append_n(*log, 1);
    EXPECT_EQ(exists(audit::generation_path(live(), 1)), c.rotates);
  }
}

TEST_F(AuditRotationTest, EmptyLiveSegmentResumesTheSequenceAtReopen) {
  {
    auto log = create_log(2, small_segments(2));
    append_n(*log, 3);
  }
  // Generation 1 holds 1, 2; the live segment 3. Leave the live segment
  // empty as a rotation does.
  std::vector<std::uint8_t> seg = read_file(live());
  seg.resize(64);
  std::fill(seg.begin() + 24, seg.begin() + 32, 0);  // the count of a new segment
  write_file(live(), seg);
  {
    auto log = open_log(small_segments(2));
    EXPECT_EQ(log->last_sequence(), 2u);
    append_n(*log, 1);
  }
  // A live seed that does not match generation 1's last MAC keeps nothing
  // from opening: the sequence goes on past generation 1, and the live
  // verification reports the missing link.
  seg = read_file(live());
  seg.resize(64);
  std::fill(seg.begin() + 24, seg.begin() + 32, 0);
  seg[32] ^= 1;
  write_file(live(), seg);
  auto log = open_log(small_segments(2));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->last_sequence(), 2u);
  append_n(*log, 1);
  auto report = log->verify_live();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->chain_valid);
}

// Stops the process at every step of an append that rotates, and at every
// step again with a transient failure instead; reopening must roll back or
// complete as the on-disk records say, and never lose an entry.
TEST_F(AuditRotationTest, EveryStepOfARotationRecovers) {
  const AuditConfig config = small_segments(2);
  auto prepare = [&](const std::string& name) {
    fresh(name);
    auto log = create_log(2, config);
    append_n(*log, 6);  // 5,6 | 3,4 | 1,2: the next append rotates and drops 1,2
    return log;
  };

  std::uint64_t total_steps = 0;
  {
    auto log = prepare("count");
    fs_.count_only();
    append_n(*log, 1);
    total_steps = fs_.steps();
    fs_.disarm();
  }
  ASSERT_GT(total_steps, 15u);

  int saw_committed = 0;
  int saw_prepared = 0;
  for (Effect effect : {Effect::Crash, Effect::Fail}) {
    for (std::uint64_t k = 1; k <= total_steps; ++k) {
      const std::string name = std::string(effect == Effect::Crash ? "crash" : "fail") + std::to_string(k);
      SCOPED_TRACE(name);
      auto log = prepare(name);
      const Segments before = generations();
      fs_.arm(effect, k);
      const bool appended = log->append(AuditEvent::DatabaseOpened, {}).has_value();
      const std::vector<std::string> trace = fs_.trace();
      log.reset();
      fs_.disarm();
      const bool committed = exists(audit::work_committed_path(live()));
      const bool prepared = exists(audit::work_prepared_path(live()));
      saw_committed += committed;
      saw_prepared += prepared && !committed;

      auto reopened = AuditLog::open(fs_, live(), kFileId, key(), config, true);
      ASSERT_TRUE(reopened) << reopened.error().message() << " after " << trace.back();
      const Segments now = generations();
      const bool rolled_back = now.at(0) == before.at(0);
      if (committed) {
        EXPECT_FALSE(rolled_back);
      }
      if (prepared && !committed) {
        EXPECT_TRUE(rolled_back);
      }
      if (rolled_back) {
        EXPECT_EQ(now, before);
        EXPECT_FALSE(appended);
        EXPECT_EQ((*reopened)->last_sequence(), 6u);
      } else {
        ASSERT_EQ(now.size(), 3u);
        EXPECT_EQ(now.at(1), before.at(0));
        EXPECT_EQ(now.at(2), before.at(1));
        // A failed append may still have left its entry (stopped after the
        // writes, before the flush); a successful one must have.
        const auto live_seq = sequences(now.at(0));
        if (appended || !live_seq.empty()) {
          EXPECT_EQ(live_seq, std::vector<std::uint64_t>{7});
        }
        EXPECT_EQ((*reopened)->last_sequence(), live_seq.empty() ? 6u : 7u);
      }
      const std::uint64_t last = (*reopened)->last_sequence();
      ASSERT_TRUE((*reopened)->append(AuditEvent::DatabaseOpened, {}));
      EXPECT_EQ((*reopened)->last_sequence(), last + 1);
      expect_clean_and_valid();
    }
  }
  // The table reaches both outcomes of recovery.
  EXPECT_GT(saw_committed, 0);
  EXPECT_GT(saw_prepared, 0);
}

TEST_F(AuditRotationTest, RecoveryRefusesWhatItCannotTrust) {
  auto setup = [&](const std::string& name) {
    fresh(name);
    {
      auto log = create_log();
      append_n(*log, 1);
    }
    std::filesystem::create_directory(audit::work_dir_path(live()));
  };
  RotationRecord record{42, 7, 3, {0}};
  auto write_record = [&](const std::string& path, const audit::RecordTag& tag, const RotationRecord& r,
                          crypto::KeyView k) { write_file(path, audit::encode_rotation_record(tag, r, k)); };
  auto expect_open_fails = [&](const std::string& message) {
    const auto live_before = read_file(live());
    auto log = AuditLog::open(fs_, live(), kFileId, key(), {}, false);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), "I/O error: " + message);
    EXPECT_EQ(read_file(live()), live_before);
    EXPECT_TRUE(exists(audit::work_dir_path(live())));
  };

  setup("forged");
  std::array<std::uint8_t, 32> other{};
  write_record(audit::work_prepared_path(live()), audit::kPreparedTag, record, other);
  expect_open_fails("audit rotation record authentication failed");
  EXPECT_TRUE(exists(audit::work_prepared_path(live())));

  setup("disagree");
  write_record(audit::work_prepared_path(live()), audit::kPreparedTag, record, key());
  RotationRecord changed = record;
  changed.retention = 2;
  write_record(audit::work_committed_path(live()), audit::kCommittedTag, changed, key());
  expect_open_fails("audit rotation prepared and committed records disagree");

  setup("stray");
  write_file(audit::work_dir_path(live()) + "/junk", {1});
  expect_open_fails("unexpected audit rotation artifact: " + audit::work_dir_path(live()) + "/junk");

  setup("tag");
  write_record(audit::work_prepared_path(live()), audit::kCommittedTag, record, key());
  expect_open_fails("audit rotation record has invalid magic");
}

TEST_F(AuditRotationTest, UpgradeRewritesTheHeaderAndKeepsEveryMac) {
  auto log = create_log(1);
  append_n(*log, 3);
  const std::vector<std::uint8_t> v1 = read_file(live());
  auto upgraded = log->upgrade_to_v2();
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_TRUE(*upgraded);
  const std::vector<std::uint8_t> v2 = read_file(live());
  EXPECT_EQ(le64(v2, 4) & 0xFFFFFFFF, 2u);
  EXPECT_EQ(le64(v2, 24), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(v2.begin() + 64, v2.end()), std::vector<std::uint8_t>(v1.begin() + 64, v1.end()));
  auto report = log->verify_live();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(report->entries_verified, 3u);
  append_n(*log, 1);
  EXPECT_EQ(log->verify_live()->entries_verified, 4u);

  EXPECT_FALSE(*log->upgrade_to_v2());
  EXPECT_EQ(read_file(live()).size(), v2.size() + 60);
}

TEST_F(AuditRotationTest, EveryStepOfAnUpgradeRecovers) {
  auto prepare = [&](const std::string& name) {
    fresh(name);
    auto log = create_log(1);
    append_n(*log, 3);
    return log;
  };
  std::uint64_t total_steps = 0;
  {
    auto log = prepare("count");
    fs_.count_only();
    ASSERT_TRUE(log->upgrade_to_v2());
    total_steps = fs_.steps();
    fs_.disarm();
  }
  for (std::uint64_t k = 1; k <= total_steps; ++k) {
    SCOPED_TRACE(k);
    auto log = prepare("crash" + std::to_string(k));
    fs_.arm(Effect::Crash, k);
    (void)log->upgrade_to_v2();
    log.reset();
    fs_.disarm();
    auto reopened = open_log();
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(exists(audit::upgrade_image_path(live())));
    auto report = reopened->verify_live();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->chain_valid);
    EXPECT_EQ(report->entries_verified, 3u);
  }
}

TEST_F(AuditRotationTest, LeftoverUpgradeImage) {
  {
    auto log = create_log();
    append_n(*log, 1);
  }
  const std::string image = audit::upgrade_image_path(live());
  write_file(image, {1, 2, 3});
  { auto log = open_log(); }
  EXPECT_FALSE(exists(image));

  std::filesystem::remove(live());
  write_file(image, {1, 2, 3});
  auto r = audit::recover_upgrade(fs_, live());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: audit upgrade image exists without a live audit log");
}

}  // namespace
}  // namespace roz::core
