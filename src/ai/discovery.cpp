#include "ai/discovery.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "ai/chain_replay.h"
#include "ai/graph_ranking.h"
#include "ai/trace_persistence.h"
#include "ai/tools/tool_arguments.h"
#include "llm/json_fields.h"
#include "llm/wait_interrupt.h"
#include "mem/text_format.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::ai {

namespace {

using sql::json::JsonValue;

std::string three_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// The first `count` Unicode scalar values of UTF-8 text.
std::string text_head(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return std::string(text.substr(0, i));
}

struct ArchiveEntry {
  std::string text;
  std::string cell;
  AtomId candidate = 0;
  double score = 0.0;
  bool terminal = false;
};

struct Queued {
  Candidate candidate;
  std::uint32_t repairs_left = 0;
};

// The last model reply an operator call produced.
struct LastReply {
  llm::FinishReason finish = llm::FinishReason::Stop;
  std::size_t tool_calls = 0;
  std::string head;
};

class Search {
 public:
  Search(const DiscoveryAgent& agent, const DiscoveryGoal& goal, std::ostream& log, Attestation attestation)
      : agent_(agent), goal_(goal), log_(log), attestation_(std::move(attestation)),
        prompt_(agent.config.resolve_prompt(PromptId::Proposer)) {}

  RunResult<DiscoveryReport> run();

 private:
  void refresh_wall() { usage_.wall_secs = whole_seconds_since(start_); }
  // The budget after the operator's model calls: a call the wall cap cut
  // off is the wall stop, before what its failure did to the usage.
  BudgetCheck after_calls() {
    refresh_wall();
    if (cut_off_) return std::unexpected(BudgetStop::exceeded(BudgetCap::Wall));
    return call_check(usage_, agent_.budget);
  }
  bool interrupted() const { return agent_.interrupted && agent_.interrupted(); }
  MeteredCompletion completer() {
    return MeteredCompletion(agent_.client, agent_.budget, start_, call_log_, usage_);
  }
  // Drains the call log into trace persistence; the last response is kept.
  RunResult<std::optional<LastReply>> drain();
  RunResult<std::vector<Elite>> elites() const;
  CheckRequest rank_request(const std::vector<Evidence>& evidence) const {
    return CheckRequest{CheckKind::Rank, goal_.goal, {}, evidence};
  }
  // Scores one queued candidate; a rejected one may be repaired. Returns
  // a budget stop met after a repair.
  RunResult<std::optional<BudgetStop>> work(Queued item, const ProposalContext& context, std::deque<Queued>& queue);
  // Whether a minted entry was terminal.
  RunResult<bool> mint_pass();
  RunResult<DiscoveryReport> finish(Termination termination);

  const DiscoveryAgent& agent_;
  const DiscoveryGoal& goal_;
  std::ostream& log_;
  Attestation attestation_;
  ResolvedPrompt prompt_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::shared_ptr<CallLog> call_log_ = std::make_shared<CallLog>();
  Usage usage_;
  DiscoveryReport report_;
  std::unordered_map<std::string, double> cells_;
  std::optional<std::pair<double, AtomId>> best_mint_;
  std::vector<ArchiveEntry> archive_;
  bool improved_ = false;
  bool cut_off_ = false;  // a drained call was cut off by the wall cap
};

RunResult<std::optional<LastReply>> Search::drain() {
  std::vector<LlmCallRecord> records = std::move(*call_log_);
  call_log_->clear();
  refresh_wall();
  for (const LlmCallRecord& record : records) {
    cut_off_ = cut_off_ || (!record.outcome && cut_off_by_wall(record.outcome.error(), usage_, agent_.budget));
  }
  std::optional<LastReply> last;
  if (!records.empty() && records.back().outcome) {
    const llm::CompletionResponse& response = *records.back().outcome;
    last = LastReply{response.finish_reason, response.tool_calls.size(), text_head(response.content, 200)};
  }
  if (auto persisted = persist_llm_calls(usage_, std::move(records), prompt_, agent_.graph, start_); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return last;
}

RunResult<std::vector<Elite>> Search::elites() const {
  auto top = top_scored(agent_.graph, {"verified_construction", "verified_lemma", "candidate"}, goal_.archive_width);
  if (!top) return std::unexpected(AgentRunError(std::move(top.error())));
  std::vector<Elite> out;
  out.reserve(top->size());
  for (const ScoredAtom& atom : *top) {
    auto parsed = sql::json::parse_json_text(atom.text);
    out.push_back(Elite{atom.id, parsed ? std::move(*parsed) : JsonValue::null(), atom.score});
  }
  return out;
}

RunResult<std::optional<BudgetStop>> Search::work(Queued item, const ProposalContext& context,
                                                  std::deque<Queued>& queue) {
  ++usage_.checker_calls;
  const std::string text = sql::json::to_json_text(item.candidate.artifact);
  const std::vector<Evidence> evidence{{"candidate", text}};
  auto verdict = agent_.config.verifier->score(rank_request(evidence));
  if (!verdict) return agent_failure(mem::format_text("verifier: {}", verdict.error().message()));
  const double score = verdict->score;
  if (std::isfinite(score) && score > 0.0) {
    ++report_.valid_candidates;
    report_.best_valid_score = std::max(report_.best_valid_score, score);
  } else if (!report_.sample_reject_reason) {
    report_.sample_reject_reason = verdict->reason;
  }

  if (verdict->satisfied && std::isfinite(score)) {
    auto stored = add_candidate(agent_.graph, text, score);
    if (!stored) return std::unexpected(AgentRunError(std::move(stored.error())));
    if (score > report_.best_score) {
      report_.best_score = score;
      report_.best_artifact = item.candidate.artifact;
      improved_ = true;
    }
    const auto cell = cells_.find(verdict->cell);
    const double cell_best = cell == cells_.end() ? goal_.baseline_score : cell->second;
    if (score > cell_best) archive_.push_back(ArchiveEntry{text, verdict->cell, *stored, score, verdict->terminal});
    return std::optional<BudgetStop>();
  }

  if (item.repairs_left == 0) return std::optional<BudgetStop>();
  auto repaired = agent_.config.proposal_operator->repair(
      context, RejectedCandidate{verdict->reason, item.candidate.artifact}, completer());
  if (auto drained = drain(); !drained) return std::unexpected(std::move(drained.error()));
  if (auto check = after_calls(); !check) return std::optional<BudgetStop>(check.error());
  if (repaired) {
    for (Candidate& c : *repaired) queue.push_back(Queued{std::move(c), item.repairs_left - 1});
  } else if (!repaired.error().transient()) {
    return agent_failure(mem::format_text("repair: {}", repaired.error().message()));
  }
  return std::optional<BudgetStop>();
}

RunResult<bool> Search::mint_pass() {
  if (archive_.empty()) return false;
  std::vector<std::vector<Evidence>> evidence;
  evidence.reserve(archive_.size());
  for (const ArchiveEntry& entry : archive_) evidence.push_back({{"candidate", entry.text}});
  std::vector<CheckRequest> requests;
  requests.reserve(archive_.size());
  for (const auto& e : evidence) requests.push_back(rank_request(e));
  auto verdicts = agent_.config.verifier->cross_check_all(requests);
  if (!verdicts) return agent_failure(mem::format_text("cross-check: {}", verdicts.error().message()));
  if (verdicts->size() != archive_.size()) return agent_failure("cross-check batch verdict count mismatch");

  bool terminal = false;
  for (std::size_t i = 0; i < archive_.size(); ++i) {
    const ArchiveEntry& entry = archive_[i];
    const auto cell = cells_.find(entry.cell);
    if (!(entry.score > (cell == cells_.end() ? goal_.baseline_score : cell->second))) continue;
    if (report_.minted.size() >= goal_.max_mints) continue;
    if (!(*verdicts)[i]) {
      ++report_.cross_check_failures;
      continue;
    }
    cells_[entry.cell] = entry.score;
    auto minted = add_verified_artifact(agent_.graph, entry.candidate, goal_.kind, attestation_, entry.score);
    if (!minted) return std::unexpected(AgentRunError(std::move(minted.error())));
    report_.minted.push_back(*minted);
    std::string statement = entry.text;
    if (auto parsed = sql::json::parse_json_text(entry.text)) {
      if (const std::string* s = llm::string_of(llm::member(*parsed, "statement"))) statement = *s;
    }
    log_ << mem::format_text("[discovery] minted {} (score {}): {}\n", *minted, three_decimals(entry.score),
                             statement);
    if (entry.terminal) terminal = true;
    if (!best_mint_ || entry.score > best_mint_->first) best_mint_ = std::pair(entry.score, *minted);
  }
  archive_.clear();
  return terminal;
}

RunResult<DiscoveryReport> Search::finish(Termination termination) {
  auto chain = verify_chain(agent_.graph);
  if (!chain) return std::unexpected(AgentRunError(std::move(chain.error())));
  report_.chain_valid = chain->valid;
  report_.terminated_by = termination;
  report_.proposals = usage_.proposals;
  report_.checker_calls = usage_.checker_calls;
  if (best_mint_) report_.verified = best_mint_->second;
  return std::move(report_);
}

RunResult<DiscoveryReport> Search::run() {
  std::uint32_t idle = 0;
  const ProposalOperator& op = *agent_.config.proposal_operator;
  // No model exchange outlasts the search's wall-time cap.
  const llm::WaitDeadlineScope capped(wall_deadline(start_, agent_.budget));
  while (true) {
    if (interrupted()) return agent_failure("run interrupted");
    refresh_wall();
    if (auto check = transition_check(usage_, agent_.budget); !check) return finish(Termination::from_stop(check.error()));
    auto top = elites();
    if (!top) return std::unexpected(std::move(top.error()));
    const std::uint32_t round = ++usage_.proposals;
    const ProposalContext context{goal_, std::move(*top), prompt_};

    auto proposed = op.propose(context, completer());
    auto last = drain();
    if (!last) return std::unexpected(std::move(last.error()));
    if (auto check = after_calls(); !check) return finish(Termination::from_stop(check.error()));

    std::deque<Queued> queue;
    if (proposed && !proposed->empty()) {
      for (Candidate& c : *proposed) queue.push_back(Queued{std::move(c), agent_.config.max_repairs});
    } else {
      if (!proposed && !proposed.error().transient()) {
        return agent_failure(mem::format_text("proposer: {}", proposed.error().message()));
      }
      if (!proposed) {
        log_ << mem::format_text("[discovery] round {}: proposer LLM unreachable (transient: {}); idle round, continuing\n",
                                 round, proposed.error().message());
      } else if (*last) {
        log_ << mem::format_text("[discovery] barren round {}: 0 candidates (finish={}, tool_calls={}, text head: {})\n",
                                 round, trace_finish_reason((*last)->finish), (*last)->tool_calls,
                                 quoted((*last)->head));
      } else {
        log_ << mem::format_text("[discovery] barren round {}: operator yielded 0 candidates without an LLM reply\n",
                                 round);
      }
      ++report_.barren_rounds;
    }

    improved_ = false;
    std::optional<BudgetStop> stop;
    while (!queue.empty()) {
      if (interrupted()) return agent_failure("run interrupted");
      refresh_wall();
      if (auto check = transition_check(usage_, agent_.budget); !check) {
        if (auto minted = mint_pass(); !minted) return std::unexpected(std::move(minted.error()));
        return finish(Termination::from_stop(check.error()));
      }
      Queued item = std::move(queue.front());
      queue.pop_front();
      auto worked = work(std::move(item), context, queue);
      if (!worked) return std::unexpected(std::move(worked.error()));
      if (*worked) {
        stop = *worked;
        break;
      }
    }

    refresh_wall();
    auto terminal = mint_pass();
    if (!terminal) return std::unexpected(std::move(terminal.error()));
    if (stop) return finish(Termination::from_stop(*stop));
    if (*terminal) return finish(Termination::of(Termination::Kind::Success));
    idle = improved_ ? 0 : idle + 1;
    log_ << mem::format_text("[discovery] round {}: valid {}, minted {}, best {}, idle {}/{}\n", round,
                             report_.valid_candidates, report_.minted.size(), three_decimals(report_.best_score), idle,
                             goal_.max_idle_rounds);
    if (!improved_ && idle >= goal_.max_idle_rounds) {
      return finish(Termination::of(std::isfinite(report_.best_score) ? Termination::Kind::Success
                                                                      : Termination::Kind::Incomplete));
    }
  }
}

}  // namespace

RunResult<ArtifactKind> parse_artifact_kind(std::string_view text) {
  if (text == "construction") return ArtifactKind::Construction;
  if (text == "lemma") return ArtifactKind::Lemma;
  return agent_failure(mem::format_text("unknown verified kind '{}' (construction|lemma)", text));
}

RunResult<DiscoveryReport> run_discovery(const DiscoveryAgent& agent, const DiscoveryGoal& goal, std::ostream& log) {
  if (!agent.config.proposal_operator) return agent_failure("run_discovery requires a proposal_operator");
  if (!agent.config.verifier) return agent_failure("run_discovery requires a verifier");
  auto attestation = agent.config.verifier->attestation();
  if (!attestation) {
    return agent_failure("run_discovery verifier must be a deterministic checker (attestation is None)");
  }
  Search search(agent, goal, log, std::move(*attestation));
  return search.run();
}

}  // namespace roz::ai
