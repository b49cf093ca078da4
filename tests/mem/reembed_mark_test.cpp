#include "mem/reembed_mark.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

ReembedMark mark(std::int64_t done = 0, bool repair = false) {
  return ReembedMark{"mock-fnv1a-bow-v1", "cosine", 384, done, repair};
}

class ReembedMarkTest : public MemoryTest {
 protected:
  void SetUp() override {
    memory = open(db_);
    auto made = memory->create_region("r", embedder());
    ASSERT_TRUE(made);
    region = *made;
    auto c = open_connection(db_);
    ASSERT_TRUE(c);
    connection.emplace(std::move(*c));
  }
  std::string metadata() { return rows(db_, "SELECT CAST(metadata AS TEXT) FROM memory_regions"); }
  void set_metadata(std::string_view json) {
    exec(db_, std::string("UPDATE memory_regions SET metadata = '") + std::string(json) + "'");
  }

  std::shared_ptr<Memory> memory;
  std::int64_t region = 0;
  std::optional<sql::Connection> connection;
};

TEST_F(ReembedMarkTest, WriteAndClearKeepOtherKeys) {
  struct Case {
    std::optional<std::string> before;
    std::string with_mark;
    std::string after;
  };
  const std::string fresh =
      "{\"reembed_done_through\":0,\"reembed_phase\":\"vectors\",\"reembed_to_dim\":384,\"reembed_to_metric\":"
      "\"cosine\",\"reembed_to_model\":\"mock-fnv1a-bow-v1\"}";
  const Case cases[] = {
      {std::nullopt, fresh, "Null"},
      {"{\"owner\":\"ann\"}", "{\"owner\":\"ann\"," + fresh.substr(1), "{\"owner\":\"ann\"}"},
  };
  for (const Case& c : cases) {
    if (c.before) set_metadata(*c.before);
    else exec(db_, "UPDATE memory_regions SET metadata = NULL");
    ASSERT_TRUE(write_reembed_mark(*connection, region, mark()));
    EXPECT_EQ(metadata(), c.with_mark);
    // A second write replaces the five values without duplicating a key.
    ASSERT_TRUE(write_reembed_mark(*connection, region, mark(-7)));
    EXPECT_EQ(metadata(), [&] {
      std::string s = c.with_mark;
      s.replace(s.find("\"reembed_done_through\":0"), 24, "\"reembed_done_through\":-7");
      return s;
    }());
    ASSERT_TRUE(clear_reembed_mark(*connection, region));
    EXPECT_EQ(metadata(), c.after);
  }
}

TEST_F(ReembedMarkTest, MalformedMetadataStopsWritesButNotRestores) {
  set_metadata("[1,2]");
  EXPECT_EQ(outcome(write_reembed_mark(*connection, region, mark())), "memory region metadata must be a JSON object");
  EXPECT_EQ(outcome(record_reembed_provenance(*connection, region, mark())),
            "memory region metadata must be a JSON object");
  EXPECT_EQ(outcome(clear_reembed_mark(*connection, region)), "memory region metadata must be a JSON object");
  EXPECT_EQ(metadata(), "[1,2]");
  EXPECT_EQ(outcome(merge_reembed_mark(std::string("{"), mark())).rfind("memory region metadata is malformed JSON: ", 0),
            0u);
  ASSERT_TRUE(restore_region_metadata(*connection, region, std::string("{\"a\":1}")));
  EXPECT_EQ(metadata(), "{\"a\":1}");
}

TEST_F(ReembedMarkTest, GuardedRestoreWritesOnlyOverTheExpectedMark) {
  const std::optional<std::string> old = "{\"owner\":\"ann\"}";
  ASSERT_TRUE(write_reembed_mark(*connection, region, mark(512)));
  for (ReembedMark other : {mark(511), mark(513), mark(512, true), ReembedMark{"m2", "cosine", 384, 512, false},
                            ReembedMark{"mock-fnv1a-bow-v1", "l2", 384, 512, false},
                            ReembedMark{"mock-fnv1a-bow-v1", "cosine", 385, 512, false}}) {
    ASSERT_TRUE(restore_region_metadata_if_marked(*connection, region, other, old));
    EXPECT_NE(metadata(), *old);
  }
  // Cancellation does not stop the restores.
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  db_->set_cancel(token);
  ASSERT_TRUE(restore_region_metadata_if_marked(*connection, region, mark(512), old));
  db_->set_cancel(nullptr);
  EXPECT_EQ(metadata(), *old);
  db_->set_cancel(token);
  ASSERT_TRUE(restore_region_metadata(*connection, region, std::nullopt));
  db_->set_cancel(nullptr);
  EXPECT_EQ(metadata(), "Null");
}

TEST_F(ReembedMarkTest, ProvenanceSwitchStoresTheRepairPhase) {
  ASSERT_TRUE(write_reembed_mark(*connection, region, mark(40)));
  ASSERT_TRUE(record_reembed_provenance(*connection, region, ReembedMark{"m2", "l2", 8, 0, false}));
  EXPECT_EQ(rows(db_, "SELECT model_id, embedding_dim, embedding_metric FROM memory_regions"), "m2|Integer(8)|l2");
  auto loaded = load_reembed_mark(*connection, region);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (ReembedMark{"m2", "l2", 8, 0, true}));
}

}  // namespace
}  // namespace roz::mem::test
