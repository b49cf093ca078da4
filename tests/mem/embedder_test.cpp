// A model call that stops, as remember, recall and reranking report it:
// a model that stopped for a cancel (or failed after it) reads as the
// cancel; a model that says it was interrupted with no cancel keeps its
// own text.
#include "mem/embedder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "mem/reranker.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

enum class Stop : std::uint8_t { None, CancelledThenInterrupted, Interrupted, CancelledThenFailed };

// What a model call does when told to stop: trip the token it is handed
// and report Interrupted, report Interrupted alone, or trip it and fail.
std::optional<EmbedError> stop(Stop how, const buffer::SharedCancelToken& token) {
  switch (how) {
    case Stop::None: return std::nullopt;
    case Stop::CancelledThenInterrupted: token->cancel(); return EmbedError::interrupted();
    case Stop::Interrupted: return EmbedError::interrupted();
    case Stop::CancelledThenFailed: token->cancel(); return EmbedError::backend("lost the model");
  }
  return std::nullopt;
}

class StoppingEmbedder final : public Embedder {
 public:
  std::size_t dim() const override { return 16; }
  Metric metric() const override { return Metric::Cosine; }
  std::string_view model_id() const override { return MockEmbedder::kModelId; }
  EmbedResult embed_with_cancel(std::span<const std::string> texts, const buffer::SharedCancelToken& token) override {
    if (auto stopped = stop(how, token)) return std::unexpected(std::move(*stopped));
    return inner_.embed_with_cancel(texts, token);
  }
  Stop how = Stop::None;

 private:
  MockEmbedder inner_{16, Metric::Cosine};
};

class StoppingReranker final : public Reranker {
 public:
  std::string_view model_id() const override { return "stopping"; }
  RerankResult rerank_with_cancel(std::string_view, std::span<const std::string_view> passages,
                                  const buffer::SharedCancelToken& token) override {
    if (auto stopped = stop(how, token)) return std::unexpected(std::move(*stopped));
    return std::vector<float>(passages.size(), 1.0f);
  }
  Stop how = Stop::None;
};

TEST_F(MemoryTest, AModelThatStopsForACancelReadsAsTheCancel) {
  auto db = file_database(true);
  auto memory = open(db);
  auto embedder = std::make_shared<StoppingEmbedder>();
  auto reranker = std::make_shared<StoppingReranker>();
  AtomInput atom;
  atom.kind = "note";
  atom.text = "red fox";
  RecallQuery query;
  query.text = "red";
  const auto atoms = [&](const std::string& r) {
    FetchRequest all;
    all.limit = 1000;
    auto listed = memory->list_atoms(r, all);
    return listed ? listed->size() : 0;
  };
  struct Call {
    const char* name;
    bool reranks;
    std::function<std::string(const std::string&)> run;  // "ok" or the error's text
  };
  const Call calls[] = {
      {"remember", false, [&](const std::string& r) { return outcome(memory->remember(r, atom, {}, std::nullopt)); }},
      {"remember_batch", false,
       [&](const std::string& r) { return outcome(memory->remember_batch(r, std::span(&atom, 1))); }},
      {"recall", false, [&](const std::string& r) { return outcome(memory->recall(r, RecallQuery(query))); }},
      {"reranked recall", true, [&](const std::string& r) { return outcome(memory->recall(r, RecallQuery(query))); }},
  };
  const struct {
    Stop how;
    std::string expected;
  } stops[] = {
      {Stop::CancelledThenInterrupted, "the operation was cancelled"},
      {Stop::CancelledThenFailed, "the operation was cancelled"},
      {Stop::Interrupted, "embedding operation interrupted"},
  };
  for (bool encrypted : {false, true}) {
    const std::string region = encrypted ? "vault" : "notes";
    ASSERT_TRUE(encrypted ? memory->create_encrypted_region(region, embedder)
                          : memory->create_region(region, embedder));
    ASSERT_EQ(outcome(memory->remember(region, atom, {}, std::nullopt)), "ok");
    for (const Call& call : calls) {
      for (const auto& s : stops) {
        const std::size_t stored = atoms(region);
        auto token = std::make_shared<buffer::CancelToken>();
        db->set_cancel(token);
        (call.reranks ? reranker->how : embedder->how) = s.how;
        if (call.reranks) memory->set_reranker(reranker, RerankStrategy::replace());
        EXPECT_EQ(call.run(region), s.expected) << call.name << (encrypted ? " encrypted" : "");
        embedder->how = reranker->how = Stop::None;
        memory->clear_reranker();
        db->set_cancel(nullptr);
        EXPECT_EQ(atoms(region), stored) << call.name;
        EXPECT_EQ(call.run(region), "ok") << call.name;
      }
    }
  }
}

}  // namespace
}  // namespace roz::mem::test
