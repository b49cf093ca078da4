#include "core/audit_log.h"

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include "audit_fixture.h"
#include "platform/hmac_sha256.h"
#include "support/hex.h"
#include "support/seed.h"

namespace roz::core {
namespace {

using test_audit::entry_offsets;
using test_audit::exists;
using test_audit::le32;
using test_audit::le64;
using test_audit::read_file;
using test_audit::write_file;
using Effect = test::FaultInjectingFs::Effect;

class AuditLogTest : public test_audit::AuditTest {};

TEST_F(AuditLogTest, FirstEntryLayoutAndMacFollowTheFormat) {
  auto log = create_log();
  std::vector<std::uint8_t> seg = read_file(live());
  ASSERT_EQ(seg.size(), 64u);
  EXPECT_EQ(test::to_hex(std::span(seg).first(8)), "5444554102000000");  // "TDUA", version 2
  EXPECT_EQ(le64(seg, 8), kFileId);
  EXPECT_EQ(le64(seg, 24), 0u);
  EXPECT_TRUE(std::all_of(seg.begin() + 32, seg.end(), [](std::uint8_t b) { return b == 0; }));

  const std::vector<std::uint8_t> detail = {0, 1};
  ASSERT_TRUE(log->append(AuditEvent::DatabaseCreated, detail));
  seg = read_file(live());
  ASSERT_EQ(seg.size(), 64u + 62u);
  EXPECT_EQ(test::to_hex(std::span(seg).subspan(64, 4)), "52544e45");  // "RTNE"
  EXPECT_EQ(le32(seg, 68), 58u);
  EXPECT_EQ(le64(seg, 80), 1u);                                            // sequence
  EXPECT_EQ(test::to_hex(std::span(seg).subspan(88, 6)), "010002000001");  // kind, detail_len, detail

  // The MAC, computed here from the raw bytes: HMAC(key, 32 zero bytes ||
  // bytes from the length field through the detail).
  std::vector<std::uint8_t> message(32, 0);
  message.insert(message.end(), seg.begin() + 68, seg.begin() + 94);
  const auto expected = platform::hmac_sha256(key(), message);
  EXPECT_EQ(test::to_hex(std::span(seg).subspan(94, 32)), test::to_hex(expected));
  EXPECT_EQ(le64(seg, 24), 1u);

  append_n(*log, 2);
  seg = read_file(live());
  EXPECT_EQ(le64(seg, 24), 3u);
  const auto offsets = entry_offsets(seg);
  ASSERT_EQ(offsets.size(), 3u);
  for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(le64(seg, offsets[i] + 16), i + 1);
}

TEST_F(AuditLogTest, DetailLengthLimit) {
  auto log = create_log();
  ASSERT_TRUE(log->append(AuditEvent::BackupCreated, std::vector<std::uint8_t>(65535, 'x')));
  EXPECT_EQ(read_file(live()).size(), 64u + 65595u);
  auto refused = log->append(AuditEvent::BackupCreated, std::vector<std::uint8_t>(65536, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error: audit entry detail exceeds 65535 bytes");
  EXPECT_EQ(read_file(live()).size(), 64u + 65595u);
  EXPECT_TRUE(log->append(AuditEvent::DatabaseClosed, {}));
}

// Three entries, then one edit of the file, then two opens that each
// record an event. Only an entry cut short is cut off; whatever the header
// counts beyond what an open finds stays on record as a gap of one number
// in the sequence, which the chain then carries.
TEST_F(AuditLogTest, AnOpenCutsOnlyATornTailAndRecordsEveryLoss) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, const std::vector<std::size_t>&)> edit;
    bool cut;                           // the first open shortens the file to the second entry's end
    std::uint64_t missing;              // missing_at_open of the first open
    std::optional<std::uint64_t> gap_at;  // where every verification after it breaks
  };
  const auto set_count = [](std::vector<std::uint8_t>& s, std::uint8_t n) {
    std::fill(s.begin() + 24, s.begin() + 32, 0);
    s[24] = n;
  };
  const Case cases[] = {
      // A crash in the middle of an append: the header has not counted it.
      {"torn append", [&](auto& s, auto& at) { s.resize(at[2] + 30); set_count(s, 2); }, true, 0, std::nullopt},
      {"torn tag", [&](auto& s, auto& at) { s.resize(at[2] + 2); set_count(s, 2); }, true, 0, std::nullopt},
      {"recorded entry cut short", [](auto& s, auto& at) { s.resize(at[2] + 30); }, true, 1, 3},
      {"recorded entry removed", [](auto& s, auto& at) { s.resize(at[2]); }, true, 1, 3},
      {"length of the newest raised", [](auto& s, auto& at) { s[at[2] + 5] ^= 0x01; }, true, 1, 3},
      {"kind of the newest zeroed", [](auto& s, auto& at) { s[at[2] + 24] = 0; s[at[2] + 25] = 0; }, false, 1, 3},
      {"kind of the newest flipped", [](auto& s, auto& at) { s[at[2] + 24] ^= 0x40; }, false, 1, 3},
      {"two recorded entries removed", [](auto& s, auto& at) { s.resize(at[1]); }, true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(live());
    {
      auto log = create_log();
      append_n(*log, 3);
    }
    std::vector<std::uint8_t> seg = read_file(live());
    const auto offsets = entry_offsets(seg);
    c.edit(seg, offsets);
    write_file(live(), seg);
    const std::size_t edited = seg.size();

    const std::uint64_t found = 3 - c.missing - (c.missing == 0 ? 1 : 0);
    const std::uint64_t gap = c.missing > 0 ? 1 : 0;
    for (int open = 1; open <= 2; ++open) {
      SCOPED_TRACE("open " + std::to_string(open));
      auto log = open_log();
      ASSERT_TRUE(log);
      if (open == 1) {
        EXPECT_EQ(read_file(live()).size(), c.cut ? (c.missing == 2 ? offsets[1] : offsets[2]) : edited);
        EXPECT_EQ(log->missing_at_open(), c.missing);
        EXPECT_EQ(log->last_sequence(), found + gap);
      } else {
        EXPECT_EQ(log->missing_at_open(), 0u);
      }
      ASSERT_TRUE(log->append(AuditEvent::DatabaseOpened, {}));
      if (open == 1) {
        EXPECT_EQ(log->last_sequence(), found + 1 + gap);
      }
      auto report = log->verify_live();
      ASSERT_TRUE(report);
      EXPECT_EQ(report->chain_valid, !c.gap_at);
      EXPECT_EQ(report->chain_break_at, c.gap_at);
      if (!c.gap_at) {
        EXPECT_EQ(report->entries_verified, found + open);
      }
    }
  }
}

// What one session of a database shows of its log: the open's shortfall,
// and both verifications once it has recorded "Database opened".
struct SessionView {
  std::uint64_t missing = 0;
  bool live_valid = true;
  bool history_valid = true;
};

// What is reported, not what is durable, is under test: no flushes.
class UnflushedFs final : public FileSystem {
 public:
  FsResult<void> flush(int) override { return {}; }
  FsResult<void> sync_parent_dir(const std::string&) override { return {}; }
};

class AuditDamageTest : public test_audit::AuditTest {
 protected:
  // Open, "Database opened", the verifications, "Database closed", with
  // the default settings (no rotation): an open that fails, or an append
  // refused, fails the test.
  SessionView session() {
    SessionView v;
    auto log = AuditLog::open(quick_, live(), kFileId, key(), {}, false);
    EXPECT_TRUE(log) << log.error().message();
    if (!log) return v;
    v.missing = (*log)->missing_at_open();
    auto opened = (*log)->append(AuditEvent::DatabaseOpened, {});
    EXPECT_TRUE(opened) << opened.error().message();
    auto report = (*log)->verify_live();
    EXPECT_TRUE(report) << report.error().message();
    v.live_valid = report && report->chain_valid;
    auto history = audit::open_history(quick_, db_);
    EXPECT_TRUE(history) << history.error().message();
    auto rows = history ? audit::verify_history(quick_, *history, key(), kFileId)
                        : std::expected<std::vector<AuditHistoryRow>, io::StorageError>{};
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return v;
    for (const AuditHistoryRow& row : *rows) v.history_valid = v.history_valid && row.report.chain_valid;
    auto closed = (*log)->append(AuditEvent::DatabaseClosed, {});
    EXPECT_TRUE(closed) << closed.error().message();
    return v;
  }

  // The sequences of the live segment's entries whose MAC verifies from the
  // MAC stored before them, in file order.
  std::vector<std::uint64_t> authentic_sequences() {
    const std::vector<std::uint8_t> seg = read_file(live());
    std::vector<std::uint64_t> out;
    audit::Tip tip{};
    std::copy_n(seg.begin() + 32, 32, tip.begin());
    std::size_t at = 64;
    while (at + 8 <= seg.size()) {
      const std::uint32_t len = le32(seg, at + 4);
      if (le32(seg, at) != audit::kEntryTag || len < 56 || at + 4 + len > seg.size()) {
        ++at;  // stepped over, as an open does
        continue;
      }
      const std::span<const std::uint8_t> input(seg.data() + at + 4, len - 32);
      audit::Tip mac;
      std::copy_n(seg.begin() + static_cast<long>(at + 4 + len - 32), 32, mac.begin());
      if (audit::verify_entry_mac(key(), tip, input, mac)) out.push_back(le64(seg, at + 16));
      tip = mac;
      at += 4 + len;
    }
    return out;
  }

  void write_generations(const std::map<std::uint32_t, std::vector<std::uint8_t>>& files) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    for (const auto& [g, bytes] : files) write_file(audit::generation_path(live(), g), bytes);
  }

  UnflushedFs quick_;
};

// One damage of a log, then three sessions. A loss (an entry cut off or
// altered, a header count raised, a retained generation removed) is
// reported by every session: the first by its shortfall or a break, each
// later one by a break, in the live verification too. A change that loses
// nothing is reported by none. No new entry ever takes a number an
// authentic entry holds.
TEST_F(AuditDamageTest, EveryLossIsReportedAtEveryLaterOpen) {
  using Files = std::map<std::uint32_t, std::vector<std::uint8_t>>;
  struct Case {
    std::string name;
    Files files;
    bool loses;
  };
  std::vector<Case> cases;

  // A single segment: created, two integrity checks, closed.
  {
    auto log = create_log();
    ASSERT_TRUE(log->append(AuditEvent::DatabaseCreated, std::vector<std::uint8_t>{0, 0}));
    append_n(*log, 2, AuditEvent::IntegrityCheckPerformed, {0, 0, 0, 0});
    append_n(*log, 1, AuditEvent::DatabaseClosed);
  }
  const std::vector<std::uint8_t> one = read_file(live());
  ASSERT_EQ(entry_offsets(one).size(), 4u);
  for (std::size_t cut = 64; cut < one.size(); ++cut) {
    cases.push_back({"cut at " + std::to_string(cut), {{0, {one.begin(), one.begin() + static_cast<long>(cut)}}}, true});
  }
  // One bit of every byte, drawn by the seed. Bytes 0 to 15 (magic,
  // version, file_id) refuse the open instead.
  std::mt19937_64 rng(test::storage_seed("EveryLossIsReportedAtEveryLaterOpen"));
  for (std::size_t at = 16; at < one.size(); ++at) {
    const auto mask = static_cast<std::uint8_t>(1u << (rng() % 8));
    std::vector<std::uint8_t> seg = one;
    seg[at] ^= mask;
    const bool harmless = at < 24 || (at < 32 && le64(seg, 24) < le64(one, 24));  // created_ns, a lower count
    cases.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(mask), {{0, seg}}, !harmless});
  }
  {
    // A number that the next entry would take again if it were believed.
    std::vector<std::uint8_t> seg = one;
    seg[entry_offsets(one)[3] + 16] ^= 0x04;  // 4 becomes 0
    cases.push_back({"sequence of the newest lowered", {{0, seg}}, true});
  }
  for (const std::uint64_t count : {std::uint64_t{5}, std::uint64_t{1} << 40, std::uint64_t{1} << 62,
                                    std::numeric_limits<std::uint64_t>::max() - 1,
                                    std::numeric_limits<std::uint64_t>::max()}) {
    std::vector<std::uint8_t> seg = one;
    for (std::size_t i = 0; i < 8; ++i) seg[24 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    cases.push_back({"count " + std::to_string(count), {{0, seg}}, true});
  }

  // A rotated log: two entries a segment, generations 0 to 2 (retention
  // 2), and one with only generation 1 kept (retention 1).
  const auto rotated = [&](std::uint32_t retained) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    AuditConfig config;
    config.max_file_size = 64 + 2 * 60;
    config.max_rotated_files = retained;
    auto log = create_log(2, config);
    append_n(*log, 2 * static_cast<int>(retained) + 1);
    log.reset();
    return generations();
  };
  const Files three = rotated(2);
  const Files two = rotated(1);
  ASSERT_EQ(three.size(), 3u);
  ASSERT_EQ(two.size(), 2u);
  cases.push_back({"generation 1 of 2 removed", {{0, three.at(0)}, {2, three.at(2)}}, true});
  cases.push_back({"both retained generations removed", {{0, three.at(0)}}, true});
  cases.push_back({"the only retained generation removed", {{0, two.at(0)}}, true});
  cases.push_back({"rotated live segment cut inside its first entry",
                   {{0, {three.at(0).begin(), three.at(0).begin() + 100}}, {1, three.at(1)}, {2, three.at(2)}}, true});
  // The oldest generation gone is what retention itself does.
  cases.push_back({"oldest generation removed", {{0, three.at(0)}, {1, three.at(1)}}, false});

  for (const Case& c : cases) {
    // A sanitized build samples a quarter of the cases.
    if (test::kSanitizedBuild && rng() % 4 != 0) continue;
    SCOPED_TRACE(c.name);
    write_generations(c.files);
    for (int open = 1; open <= 3; ++open) {
      SCOPED_TRACE("open " + std::to_string(open));
      const SessionView v = session();
      if (!c.loses) {
        EXPECT_EQ(v.missing, 0u);
        EXPECT_TRUE(v.history_valid);
        EXPECT_TRUE(v.live_valid);
      } else if (open == 1) {
        EXPECT_TRUE(v.missing > 0 || !v.history_valid);
        EXPECT_TRUE(v.missing > 0 || !v.live_valid);
      } else {
        EXPECT_FALSE(v.history_valid);
        EXPECT_FALSE(v.live_valid);
      }
    }
    const std::vector<std::uint64_t> sequences = authentic_sequences();
    EXPECT_TRUE(std::adjacent_find(sequences.begin(), sequences.end(), std::greater_equal<>()) == sequences.end());
  }
}

TEST_F(AuditLogTest, ForeignBytesAreKeptAndSteppedOver) {
  {
    auto log = create_log();
    append_n(*log, 2);
  }
  std::vector<std::uint8_t> seg = read_file(live());
  const std::size_t junk_at = seg.size();
  seg.insert(seg.end(), {'j', 'u', 'n', 'k', '!'});
  write_file(live(), seg);
  {
    auto log = open_log();
    EXPECT_EQ(read_file(live()).size(), junk_at + 5);
    ASSERT_TRUE(log->append(AuditEvent::DatabaseOpened, {}));
  }
  EXPECT_EQ(read_file(live())[junk_at], 'j');
  auto log = open_log();
  EXPECT_EQ(log->last_sequence(), 3u);
  ASSERT_TRUE(log->append(AuditEvent::DatabaseOpened, {}));
  EXPECT_EQ(log->last_sequence(), 4u);
}

// A header that is not this log's refuses the open with one error that
// says what was found and how to go on; a log kept as it was.
TEST_F(AuditLogTest, AHeaderThatIsNotTheLogsRefusesTheOpenWithTheWayOut) {
  struct Case {
    const char* name;
    std::uint64_t file_id;
    bool require_v2;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::string finding;
  };
  const Case cases[] = {
      {"another database's", kFileId + 1, false, [](auto&) {},
       "its file_id does not match the data file's (it belongs to another database, or its header is damaged)"},
      {"downgraded", kFileId, true, [](auto&) {},
       "audit-log downgrade detected: this database requires a v2 audit header"},
      {"magic", kFileId, false, [](auto& b) { b[0] ^= 1; },
       "its header is damaged (invalid magic number: expected 0x41554454, found 0x41554455)"},
      {"version", kFileId, false, [](auto& b) { b[4] = 3; }, "its header is damaged (unsupported format version: 3)"},
      {"cut short", kFileId, false, [](auto& b) { b.resize(30); }, "shorter than its header: 30 of 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(live());
    {
      auto log = create_log(1);
      append_n(*log, 1);
    }
    std::vector<std::uint8_t> seg = read_file(live());
    c.edit(seg);
    write_file(live(), seg);
    auto log = AuditLog::open(fs_, live(), c.file_id, key(), {}, c.require_v2);
    ASSERT_FALSE(log);
    EXPECT_TRUE(log.error().is<io::StorageError::AuditLogUnusable>()) << log.error().diagnostic();
    EXPECT_EQ(log.error().message(), c.finding +
                                         "; move this file aside and the database opens, starting a new audit log "
                                         "(the moved file keeps its entries)");
    EXPECT_EQ(read_file(live()), seg);
  }

  AuditConfig none;
  none.max_rotated_files = 0;
  auto zero = AuditLog::open(fs_, live(), kFileId, key(), none, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "I/O error: audit max_rotated_files must be at least 1");
}

// A live segment lost beside retained generations: the log starts anew
// past every number they hold, one number further and with a chain start
// of zeros, so that every later verification reports the break; an open
// that fails before its first event takes the new segment alone away.
TEST_F(AuditLogTest, ANewLiveSegmentBesideTheGenerationsGoesOnPastThemAndReportsTheLoss) {
  AuditConfig config;
  config.max_file_size = 64 + 2 * 60;
  config.max_rotated_files = 2;
  {
    auto log = create_log(2, config);
    append_n(*log, 5);  // 5 | 3,4 | 1,2
  }
  std::filesystem::remove(live());
  const auto kept = generations();
  ASSERT_EQ(kept.size(), 2u);
  {
    auto log = AuditLog::create(fs_, live(), kFileId, key(), config, 2, true);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ((*log)->last_sequence(), 5u);
  }
  EXPECT_FALSE(exists(live()));
  EXPECT_EQ(generations(), kept);

  auto log = AuditLog::create(fs_, live(), kFileId, key(), config, 2, true);
  ASSERT_TRUE(log) << log.error().message();
  append_n(**log, 1);
  (*log)->clear_provisional();
  const std::vector<std::uint8_t> seg = read_file(live());
  EXPECT_EQ(le64(seg, entry_offsets(seg)[0] + 16), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(seg.begin() + 32, seg.begin() + 64), std::vector<std::uint8_t>(32, 0));
  auto report = (*log)->verify_live();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->chain_valid);
  EXPECT_EQ(report->entries_verified, 1u);

  // Without retained generations it is a new log, numbered from 1.
  log->reset();
  for (const auto& [g, bytes] : generations()) std::filesystem::remove(audit::generation_path(live(), g));
  auto fresh = AuditLog::create(fs_, live(), kFileId, key(), {}, 2, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->last_sequence(), 0u);
}

TEST_F(AuditLogTest, ProvisionalLogDisappearsWhenClosedWithoutAnEvent) {
  {
    auto log = AuditLog::create(fs_, live(), kFileId, key(), {}, 2);
    ASSERT_TRUE(log);
    EXPECT_TRUE(exists(live()));
  }
  EXPECT_FALSE(exists(live()));
  {
    auto log = AuditLog::create(fs_, live(), kFileId, key(), {}, 2);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->append(AuditEvent::DatabaseCreated, std::vector<std::uint8_t>{0, 0}));
    (*log)->clear_provisional();
  }
  EXPECT_TRUE(exists(live()));
}

TEST_F(AuditLogTest, CreateRefusesLeftoverGenerations) {
  struct Case {
    const char* suffix;
    bool refused;
  };
  const Case cases[] = {{".3", true}, {".03", true}, {".0", true}, {".old", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string stray = live() + c.suffix;
    write_file(stray, {1, 2, 3});
    {
      auto log = AuditLog::create(fs_, live(), kFileId, key(), {}, 2);
      if (c.refused) {
        ASSERT_FALSE(log);
        EXPECT_EQ(log.error().message(),
                  "I/O error: cannot create a new audit log while retained or malformed rotated generations remain");
        EXPECT_FALSE(exists(live()));
      } else {
        EXPECT_TRUE(log);
      }
    }  // a created log is still provisional and goes again
    std::filesystem::remove(stray);
  }
  write_file(audit::upgrade_image_path(live()), {1});
  auto log = AuditLog::create(fs_, live(), kFileId, key(), {}, 2);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "I/O error: an incomplete audit upgrade exists beside the new audit path");
}

TEST_F(AuditLogTest, FailedEntryWriteRollsBackAndKeepsTheWriterUsable) {
  auto log = create_log();
  append_n(*log, 2);
  const std::vector<std::uint8_t> before = read_file(live());

  // An append is: tag, body, MAC, flush, count rewrite.
  for (std::uint64_t step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    fs_.arm(Effect::Fail, step);
    EXPECT_FALSE(log->append(AuditEvent::DatabaseOpened, {}));
    EXPECT_EQ(read_file(live()), before);
    EXPECT_FALSE(log->unavailable());
  }
  fs_.disarm();
  ASSERT_TRUE(log->append(AuditEvent::DatabaseOpened, {}));
  EXPECT_EQ(log->last_sequence(), 3u);
}

TEST_F(AuditLogTest, FailedRollbackMakesTheWriterUnavailable) {
  auto log = create_log();
  append_n(*log, 1);
  fs_.arm(Effect::Crash, 2);  // the body write, and the truncate after it
  auto r = log->append(AuditEvent::DatabaseOpened, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "audit log " + live() +
                                     ": I/O error: audit append failed (simulated crash); rollback also failed "
                                     "(simulated crash)");
  fs_.disarm();
  auto again = log->append(AuditEvent::DatabaseOpened, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "audit log " + live() +
                                         ": I/O error: audit writer is unavailable after an incomplete append or "
                                         "rotation; reopen the database");
  log.reset();

  // Reopening cuts the torn tag and continues.
  auto reopened = open_log();
  EXPECT_EQ(reopened->last_sequence(), 1u);
  ASSERT_TRUE(reopened->append(AuditEvent::DatabaseOpened, {}));
  EXPECT_TRUE(reopened->verify_live()->chain_valid);
}

TEST_F(AuditLogTest, FailedCountRewriteKeepsTheEntryButStopsTheWriter) {
  auto log = create_log();
  fs_.arm(Effect::Fail, 5);
  EXPECT_TRUE(log->append(AuditEvent::DatabaseOpened, {}));
  EXPECT_TRUE(log->unavailable());
  fs_.disarm();
  log.reset();
  auto reopened = open_log();
  EXPECT_EQ(reopened->last_sequence(), 1u);
}

}  // namespace
}  // namespace roz::core
