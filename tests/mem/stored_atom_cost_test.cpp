#include "mem/stored_atom_cost.h"

#include <gtest/gtest.h>

#include <limits>

#include "mem/count.h"
#include "mem/edge.h"
#include "mem/engine.h"
#include "mem/memory_fixture.h"
#include "mem/read_limits.h"
#include "mem/remember.h"
#include "sql/connection/read_budget_scope.h"
#include "sql/json/json_reader.h"
#include "txn/read_budget.h"

namespace roz::mem {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

class StoredAtomCost : public test::MemoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Whether atom `id` reads back with `per_item` bytes allowed per item and
  // no total: the limits a server puts on one request, minus the total.
  bool reads_within(Memory& memory, std::int64_t id, std::uint64_t per_item) {
    const read_limits::ScopeGuard work(ReadLimitKind::Materialization,
                                       std::make_shared<ReadLimitScope>(kUnlimited, per_item));
    const read_limits::ScopeGuard result(ReadLimitKind::Result, std::make_shared<ReadLimitScope>(kUnlimited, per_item));
    const sql::ReadBudgetScope sql_budget(std::make_shared<txn::ReadBudget>(kUnlimited, per_item));
    const std::int64_t ids[] = {id};
    auto hits = memory.fetch_by_ids("r", ids);
    if (!hits) {
      EXPECT_TRUE(hits.error().is<MemoryError::ReadLimitExceeded>()) << hits.error().message();
    }
    return hits.has_value();
  }
};

// The computed cost is exactly the largest charge a read of the atom makes:
// it reads with that many bytes per item, not with one byte less. The cases
// cover an inline row, an overflowing one, an expiry, a JSONB payload of
// mixed numbers, a payload whose record cost (16 bytes a node) is larger
// than its row, and payloads stored escaped (their own "text_escape" member,
// a NUL from a writer that asks for the escape), whose stored form holds
// every "%" three times over.
TEST_P(StoredAtomCost, IsTheLargestChargeOfARead) {
  auto memory = open(file_database(true));
  ASSERT_TRUE(memory);
  auto embedder = std::make_shared<test::FixedEmbedder>(16, Metric::Cosine, "m");
  ASSERT_TRUE(GetParam() ? memory->create_encrypted_region("r", embedder) : memory->create_region("r", embedder));
  auto handle = memory->attached_region("r");
  ASSERT_TRUE(handle);
  std::string many = "[0";
  for (int i = 1; i < 3000; ++i) many += ",0";
  many += "]";
  struct Case {
    const char* kind;
    std::size_t text_bytes;
    std::string payload;
    bool expires;
    bool escape_nul = false;
  };
  const std::string percents(30000, '%');
  const Case cases[] = {
      {"fact", 10, "null", false},
      {"note", 3000, R"({"a":[1,2.5,-7e3,"x"],"b":{"c":true,"d":null}})", true},
      {"k", 70000, "[1,2,3]", false},
      {"fact", 5, many, false},
      {"own", 5, R"({"text_escape":"x","p":")" + percents + "\"}", false},
      {"graph", 5, R"({"p":"nul \u0000 )" + percents + "\"}", false, true},
      {"bare", 5, R"({"p":")" + percents + "\"}", false, true},
  };
  for (const Case& c : cases) {
    AtomInput atom;
    atom.kind = c.kind;
    atom.text = std::string(c.text_bytes, 'z');
    auto payload = sql::json::parse_json_text(c.payload);
    ASSERT_TRUE(payload);
    atom.payload = *payload;
    if (c.expires) atom.expires_at = now_micros() + 3600LL * 1000000;
    atom.escape_nul = c.escape_nul;
    auto id = memory->remember("r", atom, {}, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    const std::uint64_t cost =
        stored_atom_read_cost(*handle, AtomCostInput{atom.kind, atom.text, &atom.payload, c.expires, c.escape_nul});
    EXPECT_TRUE(reads_within(*memory, *id, cost)) << c.kind << " " << c.text_bytes << " cost " << cost;
    EXPECT_FALSE(reads_within(*memory, *id, cost - 1)) << c.kind << " " << c.text_bytes << " cost " << cost;
  }
}

// The same for an edge's evidence, read back by the edge listing: an
// inline row, an overflowing one, and evidence whose record cost is larger
// than its row. The ends are small atoms, so the edge is the largest item.
TEST_P(StoredAtomCost, EdgeCostIsTheLargestChargeOfARead) {
  auto memory = open(file_database(true));
  ASSERT_TRUE(memory);
  auto embedder = std::make_shared<test::FixedEmbedder>(16, Metric::Cosine, "m");
  ASSERT_TRUE(GetParam() ? memory->create_encrypted_region("r", embedder) : memory->create_region("r", embedder));
  std::int64_t ends[2] = {};
  for (std::int64_t& end : ends) {
    AtomInput atom;
    atom.text = "a";
    auto id = memory->remember("r", atom, {}, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    end = *id;
  }
  std::string many = "[0";
  for (int i = 1; i < 3000; ++i) many += ",0";
  many += "]";
  const std::string evidences[] = {'"' + std::string(3000, 'e') + '"', R"({"why":")" + std::string(70000, 'e') + "\"}",
                                   many};
  for (const std::string& text : evidences) {
    auto evidence = sql::json::parse_json_text(text);
    ASSERT_TRUE(evidence);
    ASSERT_TRUE(memory->link("r", ends[0], ends[1], EdgeKind::Causes, 1.0f, *evidence));
    const std::uint64_t cost = stored_edge_read_cost(&*evidence);
    const auto reads_within = [&](std::uint64_t per_item) {
      const read_limits::ScopeGuard work(ReadLimitKind::Materialization,
                                         std::make_shared<ReadLimitScope>(kUnlimited, per_item));
      const read_limits::ScopeGuard result(ReadLimitKind::Result, std::make_shared<ReadLimitScope>(kUnlimited, per_item));
      const sql::ReadBudgetScope sql_budget(std::make_shared<txn::ReadBudget>(kUnlimited, per_item));
      auto page = memory->fetch_edges_page("r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10);
      if (!page) {
        EXPECT_TRUE(page.error().is<MemoryError::ReadLimitExceeded>()) << page.error().message();
      }
      return page.has_value();
    };
    EXPECT_TRUE(reads_within(cost)) << text.size() << " cost " << cost;
    EXPECT_FALSE(reads_within(cost - 1)) << text.size() << " cost " << cost;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, StoredAtomCost, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mem
