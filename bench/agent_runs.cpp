// Agent runs on a region with a long history: the time of one whole run
// (plan, one tool call, answer, verdict, the end-of-run chain check) on a
// fresh file region and again after many earlier runs on it, and the
// engine memory a run leaves behind.
//
// With ROZ_BENCH_TOOLS=memory the region (64 dimensions) starts with the
// fact "cats sleep on mats", and each run's tool turn calls mem_recall for
// "cats" (k 3, the default kinds, so the evidence of earlier runs that
// quotes the fact comes back) and mem_remember of a fact on other words,
// over the region itself; the figures add the file's growth per run and
// the largest evidence atom: a run that recalls its own region must cost
// and store as much late as early.
//
// A scripted model answers in-process, so the figures are the engine's and
// the runtime's own. The region is a file database's (default options,
// fast key derivation; ROZ_BENCH_SYNC=off leaves the disk's flush latency
// out of the figures). ROZ_BENCH_RUNS earlier runs (default 1,000) are
// made between the two samples of ROZ_BENCH_SAMPLE runs each (default 20;
// ROZ_BENCH_RECALL_K sets the notes recalled into each model turn),
// and medians reported, of wall time and of the running thread's CPU
// time; the ratio late/fresh is the figure that matters (a run's cost must
// not grow with the region's history). "KiB per run" is
// the growth of the process's resident memory over the earlier runs, per
// run. The full chain check of the history is timed once at the end.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai/agent.h"
#include "ai/belief_graph.h"
#include "ai/chain_replay.h"
#include "ai/tools/mem_recall_tool.h"
#include "ai/tools/mem_remember_tool.h"
#include "bench_db.h"
#include "bench_help.h"
#include "core/database.h"
#include "llm/json_fields.h"
#include "mem/engine.h"
#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "sql/connection/connection.h"
#include "sql/json/json_reader.h"

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "bench_agent_runs";

llm::CompletionResponse answer(std::string content, std::vector<llm::ToolCall> calls = {}) {
  llm::CompletionResponse r;
  r.content = std::move(content);
  r.tool_calls = std::move(calls);
  r.finish_reason = r.tool_calls.empty() ? llm::FinishReason::Stop : llm::FinishReason::ToolUse;
  r.usage = llm::TokenUsage{10, 5, 0.0};
  return r;
}

sql::json::JsonValue json(std::string_view text) {
  auto parsed = sql::json::parse_json_text(text);
  if (!parsed) bench::fail(kProgram, "scripted JSON does not parse");
  return *parsed;
}

// Plans one task with an acceptance criterion, calls the note tool once
// (or the two memory tools), answers, and accepts the answer.
class ScriptedModel final : public llm::LlmClient {
 public:
  explicit ScriptedModel(bool memory_tools) : memory_tools_(memory_tools) {}

  std::expected<llm::CompletionResponse, llm::LlmClientError> complete(
      const llm::CompletionRequest& request) const override {
    const auto offers = [&](std::string_view name) {
      return std::ranges::any_of(request.tools, [&](const llm::ToolDef& t) { return t.name == name; });
    };
    if (offers("submit_plan")) {
      return answer("", {llm::ToolCall{"p", "submit_plan",
                                       json(R"({"goal":{"prompt":"add","acceptance_criteria":["an answer"]},)"
                                            R"("tasks":[{"description":"add two numbers"}]})")}});
    }
    if (offers("verdict")) return answer("", {llm::ToolCall{"v", "verdict", json(R"({"satisfied":true})")}});
    if (std::holds_alternative<llm::ToolMessage>(request.messages.back())) return answer("42");
    if (memory_tools_) {
      return answer("", {llm::ToolCall{"r", "mem_recall", json(R"({"query":"cats","k":3})")},
                         llm::ToolCall{"m", "mem_remember", json(R"({"text":"a sum was asked for"})")}});
    }
    return answer("", {llm::ToolCall{"n", "note", json(R"({"text":"two numbers"})")}});
  }
  std::string_view model_id() const override { return "bench"; }
  llm::ClientDescriptor describe() const override { return llm::ClientDescriptor::in_process(); }
  bool supports_structured_output() const override { return false; }
  std::uint64_t count_tokens(std::span<const llm::LlmMessage>) const override { return 0; }

 private:
  bool memory_tools_;
};

class NoteTool final : public ai::AgentTool {
 public:
  ai::ToolDescriptor descriptor() const override {
    return {"note", "Take a note.", llm::make_object({{"type", llm::text("object")}})};
  }
  ai::ToolResult<std::string> call(const sql::json::JsonValue&) const override { return std::string("noted"); }
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0.0 : v[v.size() / 2];
}

long file_kib(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : 0;
}

struct Bench {
  std::shared_ptr<mem::Memory> memory;
  std::shared_ptr<ai::BeliefGraph> graph;
  bool memory_tools = false;
  std::shared_ptr<const llm::LlmClient> model = std::make_shared<ScriptedModel>(memory_tools);
  std::uint64_t recall_k = ai::AgentConfig{}.recall_context_k;

  // One run with a new Agent, as a program that starts one per task does:
  // its wall time, and the CPU time of this thread (what a loaded machine
  // disturbs least).
  struct Times {
    double wall_ms = 0;
    double cpu_ms = 0;
  };
  Times run() {
    ai::ToolRegistry tools;
    if (memory_tools) {
      tools.register_tool(std::make_unique<ai::MemRecallTool>(memory, "runs"));
      tools.register_tool(std::make_unique<ai::MemRememberTool>(memory, "runs"));
    } else {
      tools.register_tool(std::make_unique<NoteTool>());
    }
    ai::AgentBudget budget;
    budget.max_steps = 40;
    ai::AgentConfig config;
    config.recall_context_k = recall_k;
    const ai::Agent agent(model, graph, tools, config, budget);
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    auto report = agent.run("add two numbers");
    const auto spent = Clock::now() - start;
    const double cpu = thread_cpu_ms() - cpu_start;
    if (!report) bench::fail(kProgram, report.error().message());
    if (report->terminated_by.kind != ai::Termination::Kind::Success || !report->chain_valid) {
      bench::fail(kProgram, "a run did not succeed with a valid chain");
    }
    return {millis(spent), cpu};
  }

  // Medians of `n` runs.
  Times sample(std::size_t n) {
    std::vector<double> wall, cpu;
    for (std::size_t i = 0; i < n; ++i) {
      const Times t = run();
      wall.push_back(t.wall_ms);
      cpu.push_back(t.cpu_ms);
    }
    return {median(wall), median(cpu)};
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench::answer_help(argc, argv,
                     "Agent run time on a fresh file region and after many earlier runs on it, and the memory a run "
                     "leaves behind.",
                     {},
                     {{"ROZ_BENCH_RUNS", "earlier runs between the samples (default 1000)"},
                      {"ROZ_BENCH_SAMPLE", "runs per sample (default 20)"},
                      {"ROZ_BENCH_SYNC", "full, normal or off: the database's sync mode (default full)"},
                      {"ROZ_BENCH_RECALL_K", "notes recalled into each model turn (default 5, as a run's; 0: none)"},
                      {"ROZ_BENCH_TOOLS", "note (default) or memory: the tool turn calls mem_recall and mem_remember"},
                      bench::kDirectoryEnv});
  const std::size_t earlier = bench::env_size("ROZ_BENCH_RUNS", 1000);
  const std::size_t sample = std::max<std::size_t>(1, bench::env_size("ROZ_BENCH_SAMPLE", 20));

  const std::string dir = bench::bench_directory("agent_runs");
  bench::remove_files_of(dir, "runs.kdb");
  const std::string path = dir + "/runs.kdb";
  core::DatabaseBuilder b;
  b.path = path;
  b.argon2_profile = core::Argon2Profile::Iot;
  static constexpr std::uint8_t kPass[] = {'b', 'e', 'n', 'c', 'h'};
  b.passphrase(kPass);
  if (const char* sync = std::getenv("ROZ_BENCH_SYNC")) {
    const std::string mode(sync);
    b.sync_mode = mode == "off" ? core::SyncMode::Off : mode == "normal" ? core::SyncMode::Normal : core::SyncMode::Full;
  }
  auto db = std::move(b).create();
  if (!db) bench::fail(kProgram, db.error().message());
  auto memory = mem::Memory::open(*db);
  if (!memory) bench::fail(kProgram, memory.error().message());
  const char* tools = std::getenv("ROZ_BENCH_TOOLS");
  const bool memory_tools = tools != nullptr && std::string_view(tools) == "memory";
  const std::uint16_t dim = memory_tools ? 64 : 8;
  if (auto region = (*memory)->create_region("runs", std::make_shared<mem::MockEmbedder>(dim, mem::Metric::Cosine));
      !region) {
    bench::fail(kProgram, region.error().message());
  }
  if (memory_tools) {
    mem::AtomInput fact;
    fact.kind = "fact";
    fact.text = "cats sleep on mats";
    if (auto remembered = (*memory)->remember("runs", fact, {}, std::nullopt); !remembered) {
      bench::fail(kProgram, remembered.error().message());
    }
  }
  Bench bench{*memory, std::make_shared<ai::BeliefGraph>(*memory, "runs"), memory_tools};
  bench.recall_k = bench::env_size("ROZ_BENCH_RECALL_K", bench.recall_k);

  const Bench::Times fresh = bench.sample(sample);
  const long rss_before = bench::status_kib("VmRSS");
  const long file_before = file_kib(path);
  for (std::size_t i = 0; i < earlier; ++i) bench.run();
  const long rss_after = bench::status_kib("VmRSS");
  const long file_after = file_kib(path);
  const Bench::Times late = bench.sample(sample);

  const auto start = Clock::now();
  auto whole = ai::verify_chain(ai::BeliefGraph(*memory, "runs"));
  const double full_ms = millis(Clock::now() - start);
  if (!whole || !whole->valid) bench::fail(kProgram, "the full chain check failed");

  std::printf("%-8s %8s %10s %8s %10s %10s %8s %12s %8s %10s\n", "earlier", "fresh ms", "after ms", "ratio",
              "fresh cpu", "after cpu", "ratio", "KiB per run", "checks", "full ms");
  std::printf("%-8zu %8.1f %10.1f %7.2fx %10.1f %10.1f %7.2fx %12.2f %8llu %10.1f\n", earlier, fresh.wall_ms,
              late.wall_ms, late.wall_ms / fresh.wall_ms, fresh.cpu_ms, late.cpu_ms, late.cpu_ms / fresh.cpu_ms,
              static_cast<double>(rss_after - rss_before) / static_cast<double>(std::max<std::size_t>(1, earlier)),
              static_cast<unsigned long long>(whole->total_checks), full_ms);
  if (memory_tools) {
    auto connection = sql::Connection::open(*db);
    if (!connection) bench::fail(kProgram, connection.error().message());
    auto largest = connection->query(
        "SELECT max(length(text_content)) FROM memory_atoms_d64_cosine WHERE kind = 'evidence'");
    if (!largest || largest->rows.empty()) bench::fail(kProgram, "the evidence could not be read");
    std::printf("file KiB per run %.2f, largest evidence %lld bytes\n",
                static_cast<double>(file_after - file_before) / static_cast<double>(std::max<std::size_t>(1, earlier)),
                static_cast<long long>(largest->rows[0][0].as_integer()));
  }
  return 0;
}
