#include "mem/eviction.h"

#include <cmath>
#include <limits>

#include "atom_fixture.h"
#include "mem/eviction_select.h"
#include "mem/region_attachment.h"
#include "mem/recall_query.h"

namespace roz::mem::test {
namespace {

std::string text_of(const Result<std::uint64_t>& r) { return r ? std::to_string(*r) : r.error().message(); }

std::string id_text(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (std::int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

JsonValue json(std::string_view text) { return parse(text); }

TEST(EvictionPolicyTest, ValidationAndLruArithmetic) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string lru = "LRU keep fraction must be finite and in (0, 1]";
  const std::string low =
      "low-importance eviction thresholds must be finite and confidence must be between 0 and 1";
  struct Case {
    EvictionPolicy policy;
    std::string expected;
  };
  const Case cases[] = {
      {EvictStale{0}, "stale eviction age must be greater than zero"},
      {EvictStale{-1}, "stale eviction age must be greater than zero"},
      {EvictStale{1}, "ok"},
      {EvictLru{0.0f}, lru},
      {EvictLru{-0.0f}, lru},
      {EvictLru{nan}, lru},
      {EvictLru{inf}, lru},
      {EvictLru{1.5f}, lru},
      {EvictLru{1.0f}, "ok"},
      {EvictLowImportance{0.5f, 1.5f}, low},
      {EvictLowImportance{nan, 0.5f}, low},
      {EvictLowImportance{0.5f, -0.1f}, low},
      {EvictLowImportance{-3.0f, 0.0f}, "ok"},
      {EvictPurgeRegion{}, "ok"},
  };
  for (const Case& c : cases) {
    auto valid = validate_eviction_policy(c.policy);
    EXPECT_EQ(valid ? "ok" : valid.error().message(), c.expected) << c.policy.index();
  }
  struct Count {
    std::int64_t evictable;
    float keep;
    std::int64_t evict;
  };
  for (const Count& c : {Count{3, 0.5f, 1}, Count{1, 0.5f, 0}, Count{3, 1.0f, 0}, Count{10, 0.25f, 7}, Count{0, 0.5f, 0}}) {
    EXPECT_EQ(lru_eviction_count(c.evictable, c.keep), c.evict) << c.evictable << " " << c.keep;
  }
  // Older access first, then fewer accesses, then the lower id; the count
  // compares unsigned.
  EXPECT_EQ(id_text(lru_victims({{5, 0, 9}, {5, 0, 2}, {4, 7, 8}, {5, 0xffffffffu, 1}, {5, 1, 3}}, 4)), "8,2,9,3");
  EXPECT_EQ(id_text(lru_victims({{1, 0, 1}}, 5)), "1");
}

class EvictionTest : public AtomRegionTest {
 protected:
  // The selection alone, at a fixed clock.
  std::string select(const EvictionPolicy& policy, std::int64_t now, const AccessLog::RegionLog& pending = {}) {
    auto handle = memory->attached_region("r");
    if (!handle) return handle.error().message();
    auto c = open_connection(db);
    SealedSpan span(*db);
    auto ids = select_eviction_victims(*memory, *c, *handle, policy, pending, now, nullptr);
    return ids ? id_text(*ids) : ids.error().message();
  }
  std::string remaining() { return rows(db, "SELECT CAST(id AS TEXT) FROM " + table() + " ORDER BY id"); }
  void recall_first() {
    RecallQuery query;
    query.embedding = std::vector<float>{1, 0, 0, 0};
    query.k = 1;
    auto hits = memory->recall("r", query);
    ASSERT_TRUE(hits && hits->size() == 1) << (hits ? "" : hits.error().message());
  }
};

INSTANTIATE_TEST_SUITE_P(Regions, EvictionTest, ::testing::Bool());

// The time policies compare strictly (stale) or at equality (expired), and
// every policy but purge leaves immutable atoms.
TEST_P(EvictionTest, TimeScoreAndPayloadPolicies) {
  const auto ids = add({
      {.text = "a", .payload = "{\"tag\":\"x\",\"n\":1}", .created_at = 1'000'000, .expires_at = 5'000'000, .score = 0.5f},
      {.text = "b", .payload = "{\"tag\":\"y\"}", .created_at = 1'000'001, .score = 0.1f},
      {.text = "c", .payload = "{\"tag\":\"x\"}", .created_at = 900'000, .expires_at = 4'000'000, .score = 0.1f,
       .immutable = true},
  });
  const std::string a = std::to_string(ids[0]), b = std::to_string(ids[1]);
  exec(db, "UPDATE " + table() + " SET confidence = 0.2");
  struct Case {
    EvictionPolicy policy;
    std::int64_t now;
    std::string expected;
  };
  const Case cases[] = {
      {EvictStale{2'000'000}, 3'000'000, ""},
      {EvictStale{1'999'999}, 3'000'000, a},
      {EvictStale{1'000'000}, 3'000'000, a + "," + b},
      {EvictStale{1}, std::numeric_limits<std::int64_t>::min(), "stale eviction cutoff is out of range"},
      {EvictExpired{}, 4'999'999, ""},
      {EvictExpired{}, 5'000'000, a},
      {EvictLowImportance{0.5f, 0.5f}, 0, b},
      {EvictLowImportance{0.6f, 0.5f}, 0, a + "," + b},
      {EvictLowImportance{0.6f, 0.1f}, 0, ""},
      {EvictPredicateMatch{json("{\"tag\":\"x\"}")}, 0, a},
      {EvictPredicateMatch{json("{\"tag\":\"z\"}")}, 0, ""},
      {EvictPurgeRegion{}, 0, a + "," + b + "," + std::to_string(ids[2])},
  };
  for (const Case& c : cases) EXPECT_EQ(select(c.policy, c.now), c.expected) << c.policy.index() << " " << c.now;
  // An atom recalled since the last flush is never stale.
  EXPECT_EQ(select(EvictStale{1'000'000}, 3'000'000, {{ids[0], AccessEntry{7, 1}}}), b);
}

TEST_P(EvictionTest, EvictDeletesTheSelectionAndLeavesTheRest) {
  const auto ids = add({{.text = "a"}, {.text = "b", .payload = "{\"k\":1}"}, {.text = "c", .immutable = true}});
  ASSERT_TRUE(memory->link("r", ids[0], ids[1], EdgeKind::Causes, 1.0f, std::nullopt));
  EXPECT_EQ(text_of(memory->evict("r", EvictPredicateMatch{json("{\"k\":2}")})), "0");
  EXPECT_EQ(text_of(memory->evict("R", EvictPredicateMatch{json("{\"k\":1}")})), "1");
  EXPECT_EQ(remaining(), std::to_string(ids[0]) + ";" + std::to_string(ids[2]));
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM memory_edges"), "Integer(0)");
  EXPECT_EQ(text_of(memory->evict("nowhere", EvictExpired{})), "region 'nowhere' not found (call create_region first)");
  EXPECT_EQ(text_of(memory->evict("nowhere", EvictLru{0.0f})), "LRU keep fraction must be finite and in (0, 1]");
  EXPECT_EQ(text_of(memory->evict("r", EvictPurgeRegion{})), "2");
  EXPECT_EQ(remaining(), "");
}

// lru(0.5) over three atoms evicts one: the least recently used, where a
// recall counts even before it is flushed into the rows.
TEST_P(EvictionTest, LruKeepsTheRecentlyRecalled) {
  const auto ids = add({{.text = "a"}, {.text = "b"}, {.text = "c"}});
  recall_first();
  auto recalled = rows(db, "SELECT id FROM " + table() + " WHERE access_count > 0");
  EXPECT_EQ(recalled, "");  // not flushed yet
  const std::string first_recalled = [&] {
    for (std::int64_t id : ids) {
      if (memory->access_log().entry(memory->attached_region("r")->region_id, id)) return std::to_string(id);
    }
    return std::string("none");
  }();
  EXPECT_EQ(text_of(memory->evict("r", EvictLru{0.5f})), "1");
  // The flush at eviction wrote the recall into the row.
  EXPECT_EQ(rows(db, "SELECT CAST(id AS TEXT) FROM " + table() + " WHERE access_count = 1"), first_recalled);
  EXPECT_EQ(remaining().find(first_recalled) != std::string::npos, true);
  EXPECT_EQ(text_of(memory->evict("r", EvictLru{1.0f})), "0");
}

// Accesses survive the engine handle: after a reopen, stale spares the
// atom recalled before it and lru ranks it as used.
TEST_P(EvictionTest, AccessStatisticsSurviveAReopen) {
  if (!encrypted()) {
    db = file_database(false);
    memory = open(db);
    ASSERT_TRUE(memory->create_region("r", embedder()));
  }
  const auto ids = add({{.text = "a", .created_at = 1'000'000}, {.text = "b", .created_at = 1'000'000}});
  recall_first();
  const std::int64_t region = memory->attached_region("r")->region_id;
  std::int64_t recalled = memory->access_log().entry(region, ids[0]) ? ids[0] : ids[1];
  std::int64_t other = recalled == ids[0] ? ids[1] : ids[0];
  memory.reset();
  db.reset();
  db = reopen_file_database(encrypted());
  ASSERT_TRUE(db);
  memory = open(db);
  ASSERT_TRUE(attach_existing_region(*memory, "r", embedder()));
  EXPECT_EQ(select(EvictLru{0.5f}, 0), std::to_string(other));
  EXPECT_EQ(text_of(memory->evict("r", EvictStale{1})), "1");
  EXPECT_EQ(remaining(), std::to_string(recalled));
}

TEST_P(EvictionTest, SealedScanSkipsErasedKeysAndPinnedAtomsRefuse) {
  if (!encrypted()) GTEST_SKIP() << "sealed regions only";
  const auto ids = add({{.text = "a", .payload = "{\"k\":1}"}, {.text = "b", .payload = "{\"k\":1}"}});
  forget_key(ids[0]);
  EXPECT_EQ(select(EvictPredicateMatch{json("{\"k\":1}")}, 0), std::to_string(ids[1]));
  const std::uint64_t pinned[] = {static_cast<std::uint64_t>(ids[1])};
  {
    auto pin = db->key_stores().pin_atoms(pinned);
    EXPECT_EQ(text_of(memory->evict("r", EvictPredicateMatch{json("{\"k\":1}")})),
              "memory atom " + std::to_string(ids[1]) + " is in use by an external callback");
  }
  EXPECT_EQ(text_of(memory->evict("r", EvictPredicateMatch{json("{\"k\":1}")})), "1");
  EXPECT_EQ(remaining(), std::to_string(ids[0]));
}

}  // namespace
}  // namespace roz::mem::test
