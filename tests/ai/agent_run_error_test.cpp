#include "ai/agent_run_error.h"

#include <gtest/gtest.h>

namespace roz::ai {
namespace {

TEST(AgentRunError, TagsExtendTheLayerBelowAndMessagesPassThrough) {
  const mem::MemoryError memory = mem::MemoryError::LinkCycle{3, 4};
  struct Case {
    GraphError error;
    std::uint16_t tag;
    std::string message;
  };
  const Case graph[] = {
      {memory, 7, "link 3->4 would create a cycle"},
      {mem::MemoryError::invalid("x"), 16, mem::MemoryError::invalid("x").message()},
      {GraphError::malformed("task", "missing string 'status'"), 17, "malformed task payload: missing string 'status'"},
      {GraphError::TaskNotFound{12}, 18, "task 12 not found"},
      {GraphError::GraphTooLarge{"task", 10000}, 19, "belief graph exceeds 10000 task atoms"},
      {GraphError::SelfModelExists{}, 20, "a self-model already exists; it is write-once (use supersede_self_model)"},
      {GraphError::NoSelfModel{}, 21, "no self-model exists to supersede; call set_self_model first"},
      {GraphError::SelfModelNotFound{5}, 22, "self-model 5 not found"},
      {GraphError::GoalNotFound{6}, 23, "goal 6 not found"},
      {GraphError::GoalMutable{6}, 24, "goal 6 is mutable; co-instantiation anchors must be immutable"},
      {GraphError::SelfModelMutable{5}, 25, "self-model 5 is mutable; co-instantiation anchors must be immutable"},
      {GraphError::SelfModelChainBroken{}, 26, "self-model version chain is not single-headed (corruption)"},
      {GraphError::SelfModelSuperseded{5}, 27, "self-model 5 is already superseded; cannot branch"},
      {GraphError::PurgeRefused{}, 28,
       "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)"},
      {GraphError::NoTraces{}, 29, "no llm_trace atoms recorded to replay"},
      {GraphError::CandidateNotFound{8}, 30, "candidate atom 8 not found"},
  };
  for (const Case& c : graph) {
    EXPECT_EQ(c.error.tag(), c.tag);
    EXPECT_EQ(c.error.message(), c.message);
    const AgentRunError run = c.error;
    EXPECT_EQ(run.tag(), c.tag);
    EXPECT_EQ(run.message(), c.message);
  }

  const AgentRunError persist = AgentRunError::TracePersistFailed{
      Usage{}, std::vector<RetainedTrace>(2), GraphError::NoTraces{}, 1};
  EXPECT_EQ(persist.tag(), 31);
  EXPECT_EQ(persist.message(), "failed to persist LLM traces (1 confirmed; 2 retained)");
  // Memory that ran out is said so, by whichever layer carried it up; the
  // kind stays, with its record.
  const std::vector<GraphError> ran_out = {
      mem::MemoryError::Io{io::IoError::out_of_memory("while writing the commit's pages")},
      mem::MemoryError::Storage{io::StorageError::io(io::IoError::out_of_memory("while writing the commit's pages"))},
  };
  for (const GraphError& error : ran_out) {
    const AgentRunError squeezed = AgentRunError::TracePersistFailed{Usage{}, std::vector<RetainedTrace>(1), error, 0};
    EXPECT_EQ(squeezed.tag(), 31);
    EXPECT_EQ(squeezed.message(),
              "failed to persist LLM traces (0 confirmed; 1 retained): out of memory while writing the commit's pages");
  }
  const AgentRunError model = AgentRunError::ModelCall{llm::LlmClientError::backend("gone")};
  EXPECT_EQ(model.tag(), 32);
  EXPECT_EQ(model.message(), "llm backend error: gone");
  const AgentRunError budget = AgentRunError::Budget{BudgetStop::exceeded(BudgetCap::Wall)};
  EXPECT_EQ(budget.tag(), 33);
  EXPECT_EQ(budget.message(), "budget exceeded: wall");
  const AgentRunError agent = AgentRunError::Agent{"acceptance before goal"};
  EXPECT_EQ(agent.tag(), 34);
  EXPECT_EQ(agent.message(), "agent: acceptance before goal");
}

}  // namespace
}  // namespace roz::ai
