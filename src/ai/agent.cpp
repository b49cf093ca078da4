#include "ai/agent.h"

#include <algorithm>

#include "ai/audit_chain.h"
#include "ai/chain_replay.h"
#include "ai/critics.h"
#include "ai/evidence.h"
#include "ai/goal_task.h"
#include "ai/llm_step.h"
#include "ai/metered_completion.h"
#include "ai/planning.h"
#include "ai/region_run_lease.h"
#include "llm/json_fields.h"
#include "llm/wait_interrupt.h"
#include "mem/text_format.h"
#include "sql/json/json_render.h"
#include "txn/writer_turn.h"

namespace roz::ai {

namespace {

using sql::json::JsonValue;

template <typename T>
std::unexpected<AgentRunError> graph_failure_of(GraphResult<T>& result) {
  return std::unexpected(AgentRunError(std::move(result.error())));
}

RunState finished(Termination::Kind kind) { return state::Finished{Termination::of(kind)}; }

// A run writes each step in a transaction of its own, which this thread
// cannot begin while it holds the database's writer outside a turn, as it
// does inside its own BEGIN: every write would be refused, the first only
// after a model call was paid for. Such a run is refused before it starts.
RunResult<void> refuse_inside_open_write(const BeliefGraph& graph) {
  const txn::WriterTurns& turns = txn::writer_turns(graph.memory().database()->manager().id());
  if (!turns.held_by_this_thread() || turns.held_in_turn_by_this_thread()) return {};
  return agent_failure(
      "a run cannot start inside this thread's open transaction (a BEGIN not yet committed or rolled back): it "
      "writes each step in a transaction of its own; commit or roll back first");
}

std::vector<llm::ToolDef> offered_tools(const ToolRegistry& registry) {
  std::vector<llm::ToolDef> out;
  for (ToolDescriptor& descriptor : registry.descriptors()) {
    out.push_back(llm::ToolDef{std::move(descriptor.name), std::move(descriptor.description), std::move(descriptor.input_schema)});
  }
  return out;
}

// One model turn on a task: a reply with tool calls runs them, one without
// is the task's answer.
RunResult<RunState> model_turn(RunContext& context, AtomId task, std::string_view description,
                               std::vector<llm::LlmMessage> transcript, std::uint32_t turn) {
  const ResolvedPrompt prompt = context.config.resolve_prompt(PromptId::Execute);
  auto messages = subtask_messages(context, description, prompt.text, transcript);
  if (!messages) return std::unexpected(std::move(messages.error()));
  llm::CompletionRequest request;
  request.messages = std::move(*messages);
  request.tools = offered_tools(*context.tools);
  auto response = llm_step(context, std::move(request), prompt);
  if (!response) return std::unexpected(std::move(response.error()));
  if (!response->tool_calls.empty()) {
    return RunState(state::ToolCalls{std::move(response->content), std::move(response->tool_calls),
                                     std::move(transcript), task, turn});
  }
  return RunState(state::Observe{{}, std::move(transcript), std::move(response->content), {}, {}, task, turn});
}

RunResult<RunState> dispatch(RunContext& context) {
  auto pressure = budget_pressure(context);
  if (!pressure) return std::unexpected(std::move(pressure.error()));
  if (*pressure) return RunState(state::Replan{ReplanTrigger::budget_pressure()});
  if (context.replan_requested) {
    context.replan_requested = false;
    return RunState(state::Replan{ReplanTrigger::explicit_replan()});
  }
  auto next = context.goal_id ? next_unblocked_tasks(*context.graph, *context.goal_id)
                              : next_unblocked_tasks(*context.graph);
  if (!next) return graph_failure_of(next);
  if (next->empty()) return after_last_task(context);
  const auto& [task, entry] = next->front();
  std::vector<llm::LlmMessage> transcript;
  if (auto cut = context.cut_short.find(task); cut != context.cut_short.end()) {
    transcript = std::move(cut->second);
    context.cut_short.erase(cut);
  }
  auto turned = model_turn(context, task, entry.description, std::move(transcript), 0);
  if (!turned) return turned;
  if (auto set = set_task_status(*context.graph, task, TaskStatus::InProgress); !set) return graph_failure_of(set);
  return turned;
}

RunResult<RunState> act(RunContext& context, state::Act act) {
  auto pressure = budget_pressure(context);
  if (!pressure) return std::unexpected(std::move(pressure.error()));
  if (*pressure) return RunState(state::Replan{ReplanTrigger::budget_pressure()});
  auto task = get_task(*context.graph, act.task);
  if (!task) return graph_failure_of(task);
  if (!*task) return agent_failure("reason: task vanished");
  return model_turn(context, act.task, (*task)->description, std::move(act.transcript), act.step);
}

// Tools that may write files or run commands get one attempt, so a
// failing call never repeats a side effect; the rest get the configured
// number.
std::uint32_t attempts_for(const RunContext& context, const std::string& name) {
  if (name == "mem_remember") return 1;
  const auto permissions = context.tools->permissions(name);
  if (!permissions) return context.config.tool_attempts();
  const bool writes = permissions->filesystem && !permissions->filesystem->write.empty();
  if (writes || permissions->exec) return 1;
  return context.config.tool_attempts();
}

RunResult<RunState> run_tools(RunContext& context, state::ToolCalls turn) {
  std::vector<ToolOutcome> results;
  results.reserve(turn.calls.size());
  for (const llm::ToolCall& call : turn.calls) {
    if (auto go = check_progress(context); !go) return std::unexpected(std::move(go.error()));
    std::uint32_t left = attempts_for(context, call.name);
    auto outcome = context.tools->call(call);
    while (!outcome && --left > 0) {
      if (auto go = check_progress(context); !go) return std::unexpected(std::move(go.error()));
      outcome = context.tools->call(call);
    }
    if (outcome) {
      results.push_back(ToolOutcome{call, std::move(*outcome), false});
    } else {
      results.push_back(ToolOutcome{call, mem::format_text("tool error: {}", outcome.error().message()), true});
    }
  }
  return RunState(state::Observe{std::move(results), std::move(turn.transcript), std::nullopt,
                                 std::move(turn.reply_text), std::move(turn.calls), turn.task, turn.step});
}

RunResult<RunState> observe(RunContext& context, state::Observe seen) {
  if (!context.goal_id) return agent_failure("observe before goal");
  if (!context.self_model_id) return agent_failure("observe before self-model");
  const BeliefGraph& graph = *context.graph;
  bool replan_asked = false;
  bool any_failed = false;
  for (const ToolOutcome& result : seen.results) {
    if (result.call.name == "request_replan") replan_asked = true;
    auto added = add_evidence(graph, Evidence{result.call.name, echo(result.text, kObservedEvidenceBytes)}, seen.task);
    if (!added) return graph_failure_of(added);
    any_failed = any_failed || result.failed;
  }
  if (seen.answer) {
    auto added = add_evidence(graph, Evidence{"answer", *seen.answer}, seen.task);
    if (!added) return graph_failure_of(added);
  }

  auto goal = get_goal(graph, *context.goal_id);
  if (!goal) return graph_failure_of(goal);
  if (!*goal) return agent_failure("goal vanished");
  auto provenance = has_provenance(graph, seen.task, *context.goal_id);
  if (!provenance) return graph_failure_of(provenance);
  auto compliance = constraint_critic(context, **goal, seen.calls);
  if (!compliance) return std::unexpected(std::move(compliance.error()));
  const bool compliant = compliance->satisfied;

  CoInstantiationCheck check;
  check.action_id = mem::format_text("observe_task_{}", seen.task);
  check.goal_ref = *context.goal_id;
  check.self_model_ref = *context.self_model_id;
  check.has_provenance = *provenance;
  check.constraints_satisfied = compliant;
  check.drift_count = context.drift_count;
  check.drift_bound = context.config.drift_bound;
  check.verdict = derive_verdict(*provenance, compliant, context.drift_count, context.config.drift_bound);
  if (check.verdict == Verdict::Violation) {
    check.reason = *provenance ? compliance->reason : "the task does not refine the goal";
  } else if (check.verdict == Verdict::Drift) {
    check.reason = mem::format_text("{} violations exceed the drift bound {}", check.drift_count, check.drift_bound);
  }
  if (auto recorded = record_check(graph, check, seen.task); !recorded) return graph_failure_of(recorded);

  if (check.verdict == Verdict::Drift) return finished(Termination::Kind::DriftExceeded);
  if (check.verdict == Verdict::Violation) {
    ++context.drift_count;
    // The task failed for a reason the model is told: its tool answers
    // (a tool error among them) are where its next turn starts.
    auto failed = record_task_failure(graph, seen.task, mem::format_text("constraint violation: {}", check.reason));
    if (!failed) return graph_failure_of(failed);
    if (!seen.calls.empty()) {
      context.cut_short[seen.task] =
          append_tool_turn(std::move(seen.transcript), seen.reply_text, seen.calls, seen.results);
    }
    return RunState(state::Replan{ReplanTrigger::violation(seen.task)});
  }
  auto achieved = verifier_early_accept(context, **goal);
  if (!achieved) return std::unexpected(std::move(achieved.error()));
  if (*achieved) {
    if (auto set = set_task_status(graph, seen.task, TaskStatus::Done); !set) return graph_failure_of(set);
    return RunState(state::Converge{});
  }
  if (replan_asked) {
    context.replan_requested = true;
    return RunState(state::Dispatch{});
  }
  if (!seen.answer) {
    if (seen.step + 1 < context.config.max_react_steps) {
      return RunState(state::Act{append_tool_turn(std::move(seen.transcript), seen.reply_text, seen.calls, seen.results),
                                 seen.task, seen.step + 1});
    }
    auto failed = record_task_failure(graph, seen.task,
                                      any_failed ? "tool call failed after retries; react budget exhausted"
                                                 : "react inner loop exceeded max_react_steps");
    if (!failed) return graph_failure_of(failed);
    return RunState(state::Replan{ReplanTrigger::task_failed(seen.task)});
  }
  if (auto set = set_task_status(graph, seen.task, TaskStatus::Done); !set) return graph_failure_of(set);
  return RunState(state::Dispatch{});
}

RunResult<RunState> replan(RunContext& context, const ReplanTrigger& trigger) {
  const ResolvedPrompt prompt = context.config.resolve_prompt(PromptId::Reflect);
  llm::CompletionRequest request;
  request.messages = {llm::SystemMessage{prompt.text},
                      llm::UserMessage{mem::format_text("Situation: {}. How should the plan adapt?",
                                                        replan_trigger_text(trigger))}};
  auto response = llm_step(context, std::move(request), prompt);
  if (!response) return std::unexpected(std::move(response.error()));
  if (context.goal_id) {
    auto added = add_reflection(*context.graph, Reflection{response->content, 0.5f}, *context.goal_id);
    if (!added) return graph_failure_of(added);
  }
  if (context.replans >= context.config.max_replans) return finished(Termination::Kind::Incomplete);
  ++context.replans;
  auto all = run_tasks(context);
  if (!all) return std::unexpected(std::move(all.error()));
  for (const auto& [id, task] : *all) {
    if (task.status != TaskStatus::InProgress && task.status != TaskStatus::Failed) continue;
    if (auto set = set_task_status(*context.graph, id, TaskStatus::Pending); !set) return graph_failure_of(set);
  }
  return RunState(state::Plan{});
}

RunResult<RunState> converge(RunContext& context) {
  if (!context.goal_id) return finished(Termination::Kind::Incomplete);
  if (!context.self_model_id) return agent_failure("converge before self-model");
  const BeliefGraph& graph = *context.graph;
  auto goal = get_goal(graph, *context.goal_id);
  if (!goal) return graph_failure_of(goal);
  if (!*goal) return agent_failure("goal vanished");
  auto evidence = evidence_for_goal(graph, *context.goal_id);
  if (!evidence) return graph_failure_of(evidence);

  bool accepted = true;
  if (const auto& verifier = context.config.verifier) {
    const bool nothing_to_check = !verifier->attestation() && (*goal)->acceptance_criteria.empty();
    accepted = nothing_to_check || verifier_accepts(*verifier, **goal, *evidence);
  } else if (!(*goal)->acceptance_criteria.empty()) {
    auto judged = acceptance_critic(context, **goal, *evidence);
    if (!judged) return std::unexpected(std::move(judged.error()));
    accepted = *judged;
  }

  CoInstantiationCheck check;
  check.action_id = mem::format_text("converge_goal_{}", *context.goal_id);
  check.goal_ref = *context.goal_id;
  check.self_model_ref = *context.self_model_id;
  check.has_provenance = true;
  check.constraints_satisfied = accepted;
  check.drift_bound = context.config.drift_bound;
  check.verdict = accepted ? Verdict::Pass : Verdict::Violation;
  if (auto recorded = record_check(graph, check, *context.goal_id); !recorded) return graph_failure_of(recorded);

  if (accepted) {
    if (auto set = set_goal_status(graph, *context.goal_id, GoalStatus::Achieved); !set) return graph_failure_of(set);
    return finished(Termination::Kind::Success);
  }
  if (context.replans >= context.config.max_replans) return finished(Termination::Kind::Incomplete);
  ++context.replans;
  return RunState(state::Plan{});
}

}  // namespace

ToolDescriptor RequestReplanTool::descriptor() const {
  return ToolDescriptor{"request_replan", "Ask the planner to revise the current plan.",
                  llm::make_object({{"type", llm::text("object")}})};
}

ToolResult<std::string> RequestReplanTool::call(const JsonValue&) const {
  return sql::json::to_json_text(llm::make_object({{"replan", JsonValue::boolean(true)}}));
}

Agent::Agent(std::shared_ptr<const llm::LlmClient> client, std::shared_ptr<const BeliefGraph> graph,
             ToolRegistry& tools, AgentConfig config, AgentBudget budget)
    : client_(std::move(client)),
      graph_(std::move(graph)),
      tools_(std::make_shared<ToolRegistry>(tools.take())),
      config_(std::move(config)),
      budget_(budget) {
  if (!tools_->contains("request_replan")) tools_->register_tool(std::make_unique<RequestReplanTool>());
}

RunResult<RunState> step(RunContext& context, RunState current) {
  struct Visitor {
    RunContext& context;
    RunResult<RunState> operator()(state::Plan) { return plan_goal(context); }
    RunResult<RunState> operator()(state::Dispatch) { return dispatch(context); }
    RunResult<RunState> operator()(state::Act& s) { return act(context, std::move(s)); }
    RunResult<RunState> operator()(state::ToolCalls& s) { return run_tools(context, std::move(s)); }
    RunResult<RunState> operator()(state::Observe& s) { return observe(context, std::move(s)); }
    RunResult<RunState> operator()(state::Replan& s) { return replan(context, s.trigger); }
    RunResult<RunState> operator()(state::Converge) { return converge(context); }
    RunResult<RunState> operator()(state::Finished& s) { return RunState(s); }
  };
  return std::visit(Visitor{context}, current);
}

RunResult<AgentReport> Agent::run(std::string_view prompt, const llm::InterruptCheck& interrupted) const {
  if (auto refused = refuse_inside_open_write(*graph_); !refused) return std::unexpected(std::move(refused.error()));
  auto lease = RegionRunLease::take(*graph_);
  if (!lease) return std::unexpected(std::move(lease.error()));
  const llm::WaitInterruptScope waiting(interrupted);
  RunContext context;
  context.interrupted = interrupted;
  context.prompt = std::string(prompt);
  context.client = client_;
  context.graph = graph_;
  context.tools = tools_;
  context.budget = budget_;
  context.config = config_;
  context.started = std::chrono::steady_clock::now();
  // No model exchange outlasts the run's wall-time cap.
  const llm::WaitDeadlineScope capped(wall_deadline(context.started, budget_));

  RunState current = state::Plan{};
  while (true) {
    if (interrupted && interrupted()) return agent_failure("run interrupted");
    context.usage.wall_secs = whole_seconds_since(context.started);
    if (!std::holds_alternative<state::Converge>(current)) {
      if (auto check = transition_check(context.usage, context.budget); !check) {
        current = state::Finished{Termination::from_stop(check.error())};
        break;
      }
    }
    auto next = step(context, std::move(current));
    if (!next) {
      const auto* budget = next.error().get_if<AgentRunError::Budget>();
      if (budget == nullptr) return std::unexpected(std::move(next.error()));
      ++context.usage.steps;
      current = state::Finished{Termination::from_stop(budget->stop)};
      break;
    }
    ++context.usage.steps;
    current = std::move(*next);
    if (std::holds_alternative<state::Finished>(current)) break;
  }
  const Termination termination = std::get<state::Finished>(current).termination;

  AgentReport report;
  report.goal_id = context.goal_id;
  report.terminated_by = termination;
  if (auto cap = termination.cap()) report.budget_exceeded = std::string(budget_cap_name(*cap));
  if (context.goal_id && termination.kind != Termination::Kind::Success) {
    const GoalStatus status =
        termination.kind == Termination::Kind::DriftExceeded ? GoalStatus::Abandoned : GoalStatus::Active;
    if (auto set = set_goal_status(*graph_, *context.goal_id, status); !set) return graph_failure_of(set);
  }
  if (context.goal_id) {
    auto own = goal_tasks(*graph_, *context.goal_id);
    if (!own) return graph_failure_of(own);
    report.tasks_done = static_cast<std::uint64_t>(
        std::ranges::count_if(*own, [](const TaskEntry& t) { return t.second.status == TaskStatus::Done; }));
    auto evidence = evidence_for_goal(*graph_, *context.goal_id);
    if (!evidence) return graph_failure_of(evidence);
    for (const Evidence& e : *evidence) {
      if (e.source == "answer") report.final_answer = e.content;
    }
  }
  auto chain = verify_chain_since_last(*graph_);
  if (!chain) return graph_failure_of(chain);
  report.chain_valid = chain->valid;
  return report;
}

RunResult<DiscoveryReport> Agent::run_discovery(const DiscoveryGoal& goal, std::ostream& log,
                                                const llm::InterruptCheck& interrupted) const {
  if (auto refused = refuse_inside_open_write(*graph_); !refused) return std::unexpected(std::move(refused.error()));
  auto lease = RegionRunLease::take(*graph_);
  if (!lease) return std::unexpected(std::move(lease.error()));
  const llm::WaitInterruptScope waiting(interrupted);
  return ai::run_discovery(DiscoveryAgent{config_, budget_, client_, *graph_, interrupted}, goal, log);
}

}  // namespace roz::ai
