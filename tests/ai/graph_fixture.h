// A belief graph over a fresh in-memory database for the agent runtime's
// tests, with an embedder that can be told to fail one of its calls, and
// SQL readers of the region's atoms and edges.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "ai/belief_graph.h"
#include "mem/memory_fixture.h"
#include "mem/mock_embedder.h"

namespace roz::ai::test {

// Fails its `fail_at`-th call (1-based; 0 never), otherwise the mock model.
// On its `cancel_at`-th call it trips the cancel token it is handed (one
// must be installed): before the model runs, which then stops for it, or
// once the model has answered, or (`cancel_then_fail`) and then fails as
// the backend.
class FaultyEmbedder final : public mem::Embedder {
 public:
  enum class Cancel : std::uint8_t { BeforeModel, AfterModel, ThenFail };

  std::size_t dim() const override { return 4; }
  mem::Metric metric() const override { return mem::Metric::Cosine; }
  std::string_view model_id() const override { return mem::MockEmbedder::kModelId; }
  mem::EmbedResult embed_with_cancel(std::span<const std::string> texts,
                                     const buffer::SharedCancelToken& token) override {
    const int call = ++calls_;
    if (call == fail_at) return std::unexpected(mem::EmbedError::backend("injected"));
    if (call != cancel_at || token == nullptr) return inner_.embed_with_cancel(texts, token);
    if (cancel == Cancel::ThenFail) {
      token->cancel();
      return std::unexpected(mem::EmbedError::backend("failed after the cancel"));
    }
    if (cancel == Cancel::BeforeModel) token->cancel();
    auto answer = inner_.embed_with_cancel(texts, token);
    token->cancel();
    return answer;
  }
  int calls() const { return calls_; }

  std::atomic<int> fail_at{0};
  std::atomic<int> cancel_at{0};
  std::atomic<Cancel> cancel{Cancel::BeforeModel};

 private:
  std::atomic<int> calls_{0};
  mem::MockEmbedder inner_{4, mem::Metric::Cosine};
};

class GraphTest : public mem::test::MemoryTest {
 protected:
  void SetUp() override {
    memory_ = open(db_);
    ASSERT_TRUE(memory_);
    auto region = memory_->create_region("agent", embedder_);
    ASSERT_TRUE(region) << region.error().message();
    graph_ = std::make_unique<BeliefGraph>(memory_, "agent");
  }

  // id|kind|text|payload|score|confidence|immutable per atom, by id.
  std::string atoms() {
    return rows(db_,
                "SELECT id, kind, text_content, CAST(payload AS TEXT), score, confidence, immutable FROM "
                "memory_atoms_d4_cosine ORDER BY id");
  }
  std::string payload_of(AtomId id) {
    return rows(db_, "SELECT CAST(payload AS TEXT) FROM memory_atoms_d4_cosine WHERE id = " + std::to_string(id));
  }
  // src>dst:kind per edge, ordered by src, dst and kind.
  std::string edges() {
    auto c = sql::Connection::open(db_);
    if (!c) return "no connection";
    auto r = c->query("SELECT src_id, dst_id, kind FROM memory_edges ORDER BY src_id, dst_id, kind");
    if (!r) return r.error().message();
    std::string out;
    for (const sql::Row& row : r->rows) {
      if (!out.empty()) out += " ";
      out += std::to_string(row[0].as_integer()) + ">" + std::to_string(row[1].as_integer()) + ":" +
             std::string(row[2].as_text());
    }
    return out;
  }

  // A new region of this engine, attached in `other` (a second engine over
  // the same database) as well.
  std::string region_in_both(mem::Memory& other) {
    const std::string name = "region" + std::to_string(++regions_made_);
    EXPECT_TRUE(memory_->create_region(name, embedder_));
    EXPECT_TRUE(other.create_region(name, embedder_));
    return name;
  }

  std::shared_ptr<FaultyEmbedder> embedder_ = std::make_shared<FaultyEmbedder>();
  std::shared_ptr<mem::Memory> memory_;
  std::unique_ptr<BeliefGraph> graph_;
  int regions_made_ = 0;
};

}  // namespace roz::ai::test
