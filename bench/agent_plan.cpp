// The agent's planning writes as a plan grows: the time of one
// BeliefGraph add_task with three depends_on links, and of a whole
// planning step, at plans of 100, 1,000 and 10,000 tasks.
//
// Each size runs on a fresh in-memory database with a mock-embedded
// region. add_task: the plan's tasks are added one by one, task j
// depending on tasks j-1, j-2 and j-3 (a chain, the shape whose cycle
// checks used to walk the whole plan); reported per add, over the first
// and over the last 100 adds, so a cost that grows with the graph shows as
// a last/first ratio above 1. plan: one planning step answering a
// submit_plan of the same shape from a scripted model, reported as the
// step's time and per task. There is no peer: the figure that matters is
// that the per-task times stay flat from 100 to 10,000 tasks.
// ROZ_BENCH_PLAN_MAX caps the largest size (default 10,000).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/belief_graph.h"
#include "ai/goal_task.h"
#include "ai/planning.h"
#include "bench_db.h"
#include "bench_help.h"
#include "core/database.h"
#include "llm/json_fields.h"
#include "mem/engine.h"
#include "mem/mock_embedder.h"
#include "sql/json/json_reader.h"

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "bench_agent_plan";

std::shared_ptr<ai::BeliefGraph> fresh_graph() {
  core::DatabaseBuilder b;
  b.argon2_profile = core::Argon2Profile::Iot;
  static constexpr std::uint8_t kPass[] = {'b', 'e', 'n', 'c', 'h'};
  b.passphrase(kPass);
  b.audit.enabled = false;
  auto db = std::move(b).create_in_memory();
  if (!db) bench::fail(kProgram, db.error().message());
  auto memory = mem::Memory::open(*db);
  if (!memory) bench::fail(kProgram, memory.error().message());
  auto region = (*memory)->create_region("plan", std::make_shared<mem::MockEmbedder>(8, mem::Metric::Cosine));
  if (!region) bench::fail(kProgram, region.error().message());
  return std::make_shared<ai::BeliefGraph>(*memory, "plan");
}

std::vector<std::uint64_t> chain_deps(std::size_t j) {
  std::vector<std::uint64_t> deps;
  for (std::size_t back = 1; back <= 3 && back <= j; ++back) deps.push_back(j - back);
  return deps;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct AddTimes {
  double first_ms = 0;  // per add, first 100
  double last_ms = 0;   // per add, last 100
};

AddTimes time_adds(std::size_t n) {
  auto graph = fresh_graph();
  auto goal = ai::add_goal(*graph, ai::Goal{"bench", {}, {}, std::nullopt});
  if (!goal) bench::fail(kProgram, goal.error().message());
  std::vector<ai::AtomId> ids;
  ids.reserve(n);
  const std::size_t window = std::min<std::size_t>(100, n);
  Clock::duration first{}, last{};
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<ai::AtomId> deps;
    for (std::uint64_t d : chain_deps(j)) deps.push_back(ids[d]);
    const auto start = Clock::now();
    auto id = ai::add_task(*graph, ai::Task{"task " + std::to_string(j), ai::TaskStatus::Pending, 0, std::nullopt},
                           deps, *goal);
    const auto spent = Clock::now() - start;
    if (!id) bench::fail(kProgram, id.error().message());
    ids.push_back(*id);
    if (j < window) first += spent;
    if (j >= n - window) last += spent;
  }
  return {millis(first) / static_cast<double>(window), millis(last) / static_cast<double>(window)};
}

// Answers every request with the same submit_plan call.
class PlanningModel final : public llm::LlmClient {
 public:
  explicit PlanningModel(std::size_t n) {
    std::string tasks = "[";
    for (std::size_t j = 0; j < n; ++j) {
      if (j > 0) tasks += ",";
      tasks += R"({"description":"task )" + std::to_string(j) + R"(","deps":[)";
      const auto deps = chain_deps(j);
      for (std::size_t k = 0; k < deps.size(); ++k) tasks += (k ? "," : "") + std::to_string(deps[k]);
      tasks += "]}";
    }
    tasks += "]";
    auto arguments = sql::json::parse_json_text(R"({"goal":{"prompt":"bench"},"tasks":)" + tasks + "}");
    if (!arguments) bench::fail(kProgram, "plan text does not parse");
    response_.tool_calls.push_back(llm::ToolCall{"p", "submit_plan", std::move(*arguments)});
    response_.finish_reason = llm::FinishReason::ToolUse;
    response_.usage = llm::TokenUsage{1, 1, 0.0};
  }
  std::expected<llm::CompletionResponse, llm::LlmClientError> complete(const llm::CompletionRequest&) const override {
    return response_;
  }
  std::string_view model_id() const override { return "bench"; }
  llm::ClientDescriptor describe() const override { return llm::ClientDescriptor::in_process(); }
  bool supports_structured_output() const override { return false; }
  std::uint64_t count_tokens(std::span<const llm::LlmMessage>) const override { return 0; }

 private:
  llm::CompletionResponse response_;
};

double time_plan(std::size_t n) {
  ai::RunContext context;
  context.prompt = "bench";
  context.client = std::make_shared<PlanningModel>(n);
  context.graph = fresh_graph();
  context.config.recall_context_k = 0;
  context.started = Clock::now();
  const auto start = Clock::now();
  auto next = ai::plan_goal(context);
  const auto spent = Clock::now() - start;
  if (!next) bench::fail(kProgram, next.error().message());
  if (ai::run_state_name(*next) != "Dispatch") bench::fail(kProgram, "the plan was not taken");
  return millis(spent);
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv,
      "BeliefGraph planning writes (add_task and a whole planning step) at plans of 100, 1,000 and 10,000 tasks.", {},
      {{"ROZ_BENCH_PLAN_MAX", "largest plan size run (default 10000)"}});
  const std::size_t max = bench::env_size("ROZ_BENCH_PLAN_MAX", 10000);
  std::printf("%-8s %18s %18s %12s %14s %16s\n", "tasks", "add_task first ms", "add_task last ms", "last/first",
              "plan total ms", "plan per task ms");
  for (std::size_t n : {std::size_t{100}, std::size_t{1000}, std::size_t{10000}}) {
    if (n > max) break;
    const AddTimes adds = time_adds(n);
    const double plan = time_plan(n);
    std::printf("%-8zu %18.3f %18.3f %11.2fx %14.1f %16.3f\n", n, adds.first_ms, adds.last_ms,
                adds.last_ms / adds.first_ms, plan, plan / static_cast<double>(n));
    std::fflush(stdout);
  }
  return 0;
}
