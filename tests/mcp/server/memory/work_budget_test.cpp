#include "mcp/server/memory/work_budget.h"

#include <gtest/gtest.h>

#include <regex>

#include "mcp/mcp_fixture.h"
#include "mcp/server/dispatcher.h"
#include "mem/memory_fixture.h"
#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "sql/executor/ann/ann_build_worker.h"

namespace roz::mcp {
namespace {

using test::answer_line;
using test::json;

// The memory tools served through the dispatcher, under the read limits it
// sets from a frame limit, over a plaintext or an encrypted region.
class WorkBudget : public mem::test::MemoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    db_ = file_database(true);
    memory_ = open(db_);
    ASSERT_TRUE(memory_);
    auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine);
    ASSERT_TRUE(GetParam() ? memory_->create_encrypted_region("default", embedder)
                           : memory_->create_region("default", embedder));
    context_.tool = ToolContext{memory_, "default", false};
    context_.log = [](std::string_view) {};
  }

  // Atoms of kind "fact" stored without any read limit, as a client of the
  // engine would: text "word{i}" and `filler` bytes, payload {"n": i}.
  void remember(std::size_t n, std::size_t filler) {
    std::vector<mem::AtomInput> atoms;
    for (std::size_t i = 0; i < n; ++i) {
      mem::AtomInput atom;
      atom.kind = "fact";
      atom.text = "word" + std::to_string(i) + " " + std::string(filler, 'z');
      atom.payload = json("{\"n\":" + std::to_string(i) + "}");
      atoms.push_back(std::move(atom));
    }
    auto ids = memory_->remember_batch("default", atoms);
    ASSERT_TRUE(ids) << ids.error().message();
  }

  void wait_for_indexes() {
    sql::wait_for_ann_builds(db_->shared_state());
    mem::wait_for_sealed_builds(*db_);
  }

  // The tool's answer under a frame limit, as `answer_line` tells it.
  std::string call(std::size_t frame_limit, const std::string& tool, std::string_view arguments) {
    return call(context_, frame_limit, tool, arguments);
  }
  std::string call(const ServerContext& context, std::size_t frame_limit, const std::string& tool,
                   std::string_view arguments) {
    JsonObject p;
    p.insert_or_assign("name", JsonValue::string(tool));
    p.insert_or_assign("arguments", json(arguments));
    JsonObject r;
    r.insert_or_assign("jsonrpc", JsonValue::string("2.0"));
    r.insert_or_assign("id", JsonValue::number("1"));
    r.insert_or_assign("method", JsonValue::string("tools/call"));
    r.insert_or_assign("params", JsonValue::object(std::move(p)));
    return answer_line(dispatch_request(context, JsonValue::object(std::move(r)),
                                        std::make_shared<buffer::CancelToken>(), frame_limit, JsonValue::number("1")));
  }

  // The ids of the atoms of an answer ("hits" or "atoms"), or the answer.
  static std::string ids(const std::string& answer, const char* list) {
    auto value = sql::json::parse_json_text(answer);
    if (!value || !value->is_object() || value->as_object().find(list) == nullptr) return answer;
    std::string out;
    for (const JsonValue& atom : value->as_object().find(list)->as_array()) {
      out += (out.empty() ? "" : ",") + atom.as_object().find("id")->number_text();
    }
    return "[" + out + "]";
  }

  std::shared_ptr<core::Database> db_;
  std::shared_ptr<mem::Memory> memory_;
  ServerContext context_;
};

// A 64 KiB frame gives a work budget of 1 MiB and items of 32 KiB.
constexpr std::size_t kFrameLimit = 65536;

// Three hundred atoms of 6 KB (1.8 MB, beyond the work budget) recall and
// fetch through the server: what a request holds is its pool and its
// answer, not the atoms its ranking or its filter passes over. So before
// the region's index is built, after it, and again.
TEST_P(WorkBudget, ARegionLargerThanTheWorkBudgetRecallsAndFetches) {
  remember(300, 6000);
  for (const char* when : {"before the index", "after the index", "again"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the index") wait_for_indexes();
    const std::string recalled = call(kFrameLimit, "mem_recall", R"({"query":"word5","k":1})");
    EXPECT_EQ(ids(recalled, "hits"), "[6]") << recalled;
    EXPECT_EQ(ids(call(kFrameLimit, "mem_fetch", R"({"payload_filter":{"n":-1}})"), "atoms"), "[]");
    EXPECT_EQ(ids(call(kFrameLimit, "mem_fetch", R"({"payload_filter":{"n":250}})"), "atoms"), "[251]");
  }
}

// Every listing form and the digest over a region whose rows add up to
// more than the work budget: what they hold is the atoms they return and
// the kinds they count, not the rows their reads pass over. A region of
// one atom beside it answers as it would alone.
TEST_P(WorkBudget, EveryListingAndTheDigestAnswerWhateverTheRegionHolds) {
  remember(200, 6000);
  auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine);
  ASSERT_TRUE(GetParam() ? memory_->create_encrypted_region("small", embedder)
                         : memory_->create_region("small", embedder));
  mem::AtomInput alone;
  alone.kind = "note";
  alone.text = "alone";
  ASSERT_TRUE(memory_->remember_batch("small", std::vector<mem::AtomInput>{alone}));
  ServerContext small = context_;
  small.tool.region = "small";
  const auto total = [](const std::string& answer) {
    auto value = sql::json::parse_json_text(answer);
    if (!value || !value->is_object() || value->as_object().find("total") == nullptr) return answer;
    return value->as_object().find("total")->number_text();
  };
  struct Case {
    const char* arguments;
    const char* ids;
  };
  const Case cases[] = {
      {R"({"limit":1})", "[1]"},
      {R"({"limit":3})", "[1,2,3]"},
      {R"({"newest":true,"limit":1})", "[200]"},
      {R"({"created_from":0,"limit":1})", "[1]"},
      {R"({"after_id":5,"limit":1})", "[6]"},
      {R"({"kind":"fact","limit":1})", "[1]"},
      {R"({"payload_filter":{"n":3},"limit":1})", "[4]"},
  };
  for (const char* when : {"before the index", "after the index"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the index") wait_for_indexes();
    for (const Case& c : cases) EXPECT_EQ(ids(call(kFrameLimit, "mem_fetch", c.arguments), "atoms"), c.ids) << c.arguments;
    // Fifty atoms of 6 KB do not fit the answer: a refusal of the answer's
    // size, not of the work budget.
    const std::string fifty = call(kFrameLimit, "mem_fetch", "{}");
    EXPECT_TRUE(fifty.starts_with("error: ")) << fifty;
    EXPECT_EQ(fifty.find("work budget"), std::string::npos) << fifty;
    EXPECT_EQ(total(call(kFrameLimit, "mem_summarize", "{}")), "200");
    EXPECT_EQ(total(call(kFrameLimit, "mem_summarize", R"({"limit":1,"after_kind":"a"})")), "200");
    EXPECT_EQ(total(call(small, kFrameLimit, "mem_summarize", "{}")), "1");
    EXPECT_EQ(ids(call(small, kFrameLimit, "mem_fetch", "{}"), "atoms"), "[201]");
    EXPECT_EQ(ids(call(small, kFrameLimit, "mem_fetch", R"({"after_id":1})"), "atoms"), "[201]");
  }
}

// A digest whose very page does not fit is refused in the work budget's
// words, which say how to ask for less.
TEST_P(WorkBudget, ADigestOverTheWorkBudgetIsRefusedByName) {
  remember(100, 0);
  // A 512-byte frame gives a work budget of 8192 bytes, less than a page
  // of 100 rows holds.
  const std::string refused = call(512, "mem_summarize", "{}");
  static const std::regex kWords(
      "error: memory read limit exceeded: this request's work budget of 8192 bytes is spent \\(([0-9]+) more bytes "
      "were needed, ([0-9]+) were left\\) by what this request holds while it computes its answer, so nothing was "
      "returned; ask for less: a smaller `limit`");
  EXPECT_TRUE(std::regex_match(refused, kWords)) << refused;
}

// A plaintext ranking holds at most fetch candidates; an encrypted region
// without its index is ranked in full, a few words an atom.
class EncryptedWorkBudget : public WorkBudget {};

// A region whose very ranking does not fit. The refusal names the work
// budget, what spent it and how to ask for less; the next recall, with the
// budget to rank them, answers.
TEST_P(EncryptedWorkBudget, ARankingOverTheWorkBudgetIsRefusedByName) {
  remember(200, 0);
  // A 512-byte frame gives a work budget of 8192 bytes.
  const std::string refused = call(512, "mem_recall", R"({"query":"word5","k":1})");
  static const std::regex kWords(
      "error: memory read limit exceeded: this request's work budget of 8192 bytes is spent by ranking this region's "
      "atoms without its index \\(([0-9]+) ranked, about ([0-9]+) bytes each, when the next needed ([0-9]+) of the "
      "([0-9]+) left\\), so nothing was returned; ask for less: `kinds` or a `payload_filter` that fewer atoms match, "
      "or recall again once the region's index is built \\(the server builds it in the background\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(refused, m, kWords)) << refused;
  const std::uint64_t ranked = std::stoull(m[1]), each = std::stoull(m[2]);
  EXPECT_GT(ranked, 0u);
  EXPECT_LT(ranked, 200u);
  EXPECT_LE(ranked * each, 8192u);
  EXPECT_GT(std::stoull(m[3]), std::stoull(m[4]));
  EXPECT_EQ(ids(call(kFrameLimit, "mem_recall", R"({"query":"word5","k":1})"), "hits"), "[6]");
}

TEST(WorkBudgetWords, OnlyARefusalOfTheWorkBudgetIsToldAsOne) {
  using Limit = mem::MemoryError::ReadLimitExceeded;
  const auto scope = std::make_shared<mem::ReadLimitScope>(1000, 100);
  const mem::read_limits::ScopeGuard guard(mem::ReadLimitKind::Materialization, scope);
  scope->remaining = 40;
  struct Case {
    const char* label;
    Limit limit;
    const char* words;
  };
  const Case cases[] = {
      {"over the per-item limit", Limit{150, 100, 40}, nullptr},
      {"within what is left", Limit{30, 100, 40}, nullptr},
      {"of another budget", Limit{60, 100, 50}, nullptr},
      {"the work budget",
       Limit{60, 100, 40},
       "memory read limit exceeded: this request's work budget of 1000 bytes is spent (60 more bytes were needed, 40 "
       "were left) by what this request holds while it computes its answer, so nothing was returned; ask for less: a "
       "smaller `k`"},
      {"an index-less ranking",
       Limit{60, 100, 40, {}, 0, 8},
       "memory read limit exceeded: this request's work budget of 1000 bytes is spent by ranking this region's atoms "
       "without its index (8 ranked, about 120 bytes each, when the next needed 60 of the 40 left), so nothing was "
       "returned; ask for less: `kinds` or a `payload_filter` that fewer atoms match, or recall again once the "
       "region's index is built (the server builds it in the background)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto words = work_budget_words(c.limit, "a smaller `k`");
    if (c.words == nullptr) {
      EXPECT_FALSE(words) << *words;
    } else {
      EXPECT_EQ(words.value_or("none"), c.words);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkBudget, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });
INSTANTIATE_TEST_SUITE_P(Modes, EncryptedWorkBudget, ::testing::Values(true),
                         [](const auto&) { return "Encrypted"; });

}  // namespace
}  // namespace roz::mcp
