#include "mem/sealed_scan.h"

#include <gtest/gtest.h>

#include <functional>

#include "sealed_region_fixture.h"

namespace roz::mem::test {
namespace {

class SealedScanTest : public SealedRegionTest {
 public:
  // The fingerprint, with the ids the visitor saw (it stops after `stop_after`).
  std::pair<platform::Blake3Digest, std::vector<std::int64_t>> scan(std::size_t stop_after = SIZE_MAX) {
    auto connection = sql::Connection::open(db);
    EXPECT_TRUE(connection);
    std::vector<std::int64_t> seen;
    auto done = fingerprint_sealed_rows(*db, *connection, handle(), nullptr, [&](const SealedRowVisit& row) {
      seen.push_back(row.id);
      return Result<bool>(seen.size() < stop_after);
    });
    EXPECT_TRUE(done) << done.error().message();
    return {done ? done->fingerprint : platform::Blake3Digest{}, seen};
  }
};

TEST_F(SealedScanTest, AnEmptyRegionHashesItsIdentityAlone) {
  fill_region("empty");
  for (std::int64_t id : ids) {
    exec(db, "DELETE FROM " + std::string(kTable) + " WHERE id = " + std::to_string(id));
  }
  platform::Blake3Hasher expected;
  expected.update("kestrix-annseg-sealed-fp-v3");
  std::uint8_t identity[11] = {};
  const auto region_id = static_cast<std::uint64_t>(handle().region_id);
  for (int i = 0; i < 8; ++i) identity[i] = static_cast<std::uint8_t>(region_id >> (8 * i));
  identity[8] = 8;   // dim, little-endian
  identity[10] = 2;  // cosine
  expected.update(identity);
  EXPECT_EQ(scan().first, expected.finalize());
}

TEST_F(SealedScanTest, EveryRecallColumnAndKeyStateMovesTheFingerprint) {
  const auto [base, all] = scan();
  EXPECT_EQ(all, ids);
  const auto [stopped, first] = scan(1);
  EXPECT_EQ(stopped, base);
  EXPECT_EQ(first.size(), 1u);

  const std::string where = " WHERE id = " + std::to_string(ids[3]);
  const std::vector<std::string> changes = {
      "UPDATE " + std::string(kTable) + " SET score = 0.25" + where,
      "UPDATE " + std::string(kTable) + " SET confidence = 0.5" + where,
      "UPDATE " + std::string(kTable) + " SET immutable = 1" + where,
      "UPDATE " + std::string(kTable) + " SET expires_at = TIMESTAMP '2100-01-01 00:00:00'" + where,
      "UPDATE " + std::string(kTable) + " SET kind = 'c'" + where,
  };
  platform::Blake3Digest last = base;
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    exec(db, change);
    const auto now = scan().first;
    EXPECT_NE(now, last);
    last = now;
  }
  // A tombstoned row is hashed, not visited.
  tombstone(atom_binding(ids[5]));
  const auto [erased, visited] = scan();
  EXPECT_NE(erased, last);
  EXPECT_EQ(visited.size(), ids.size() - 1);
  EXPECT_EQ(std::find(visited.begin(), visited.end(), ids[5]), visited.end());
  add("a", "appended");
  EXPECT_NE(scan().first, erased);
}

TEST_F(SealedScanTest, BadStoredColumnsFailTheScan) {
  struct Case {
    std::string change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"immutable = 2", "stored boolean must be INTEGER 0 or 1, got"},
      {"score = 1e300", "stored number is outside the finite f32 range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    fill_region("bad" + std::to_string(&c - cases.data()));
    exec(db, "UPDATE " + std::string(kTable) + " SET " + c.change + " WHERE id = " + std::to_string(ids[2]));
    auto connection = sql::Connection::open(db);
    ASSERT_TRUE(connection);
    auto done = fingerprint_sealed_rows(*db, *connection, handle(), nullptr,
                                        [](const SealedRowVisit&) { return Result<bool>(true); });
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with(c.message)) << done.error().message();
  }
}

}  // namespace
}  // namespace roz::mem::test
