#include "ai/goal_task.h"

#include <gtest/gtest.h>

#include "ai/graph_fixture.h"
#include "llm/json_fields.h"
#include "mem/json_fixture.h"

namespace roz::ai {
namespace {

using mem::parse;
using sql::json::JsonValue;

TEST(GoalTaskPayload, TaskDecodingReadsAttemptsLenientlyAndStatusExactly) {
  struct Case {
    const char* payload;
    std::string want;  // "attempts status last_error" or the error message
  };
  const Case cases[] = {
      {R"({"description":"d","status":"pending","attempts":2,"last_error":"boom"})", "2 pending boom"},
      {R"({"description":"d","status":"done","attempts":-1})", "0 done -"},
      {R"({"description":"d","status":"failed","attempts":1.5})", "0 failed -"},
      {R"({"description":"d","status":"in_progress"})", "0 in_progress -"},
      {R"({"description":"d","status":"pending","attempts":"3"})", "0 pending -"},
      {R"({"description":"d","status":"pending","attempts":18446744073709551616})", "0 pending -"},
      {R"({"description":"d","status":"pending","attempts":4294967297,"last_error":7})", "1 pending -"},
      {R"({"description":"d","status":"Done"})", "malformed task payload: unknown status 'Done'"},
      {R"({"description":"d"})", "malformed task payload: missing string 'status'"},
      {R"({"status":"done"})", "malformed task payload: missing string 'description'"},
      {R"("just text")", "malformed task payload: missing string 'description'"},
  };
  for (const Case& c : cases) {
    auto task = decode_task_payload(parse(c.payload));
    const std::string got = task ? std::to_string(task->attempts) + " " +
                                       std::string(task_status_name(task->status)) + " " +
                                       task->last_error.value_or("-")
                                 : task.error().message();
    EXPECT_EQ(got, c.want) << c.payload;
  }
  const Task t{"write it", TaskStatus::Failed, 4294967295u, "no disk"};
  EXPECT_EQ(decode_task_payload(task_payload(t)), t);
}

TEST(GoalTaskPayload, GoalDecodingKeepsStringsOnly) {
  auto goal = decode_goal_payload(parse(R"({"prompt":"p","constraints":["a",3,"b"],"acceptance_criteria":"x"})"));
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->constraints, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(goal->acceptance_criteria.empty());
  EXPECT_FALSE(goal->target);
  EXPECT_EQ(decode_goal_payload(parse(R"({"target":"t"})")).error().message(),
            "malformed goal payload: missing string 'prompt'");
  const Goal g{"ship", {"tests pass"}, {"no network"}, "v2"};
  EXPECT_EQ(decode_goal_payload(goal_payload(g)), g);
}

TEST(GoalTaskDag, OnlyPendingTasksWhoseDependenciesAreAllDoneAreUnblocked) {
  const auto task = [](TaskStatus s) { return Task{"t", s, 0, std::nullopt}; };
  const std::vector<TaskEntry> tasks = {
      {1, task(TaskStatus::Done)},    {2, task(TaskStatus::Failed)}, {3, task(TaskStatus::InProgress)},
      {4, task(TaskStatus::Pending)}, {5, task(TaskStatus::Pending)}, {6, task(TaskStatus::Pending)},
      {7, task(TaskStatus::Pending)}, {8, task(TaskStatus::Pending)}, {9, task(TaskStatus::Done)},
  };
  const std::map<AtomId, std::vector<AtomId>> deps = {
      {4, {1}}, {5, {2}}, {6, {3}}, {7, {100}}, {8, {}}, {9, {4}}, {3, {}},
  };
  std::vector<AtomId> asked;
  auto lister = [&](AtomId id) -> GraphResult<std::vector<AtomId>> {
    asked.push_back(id);
    const auto it = deps.find(id);
    return it == deps.end() ? std::vector<AtomId>{} : it->second;
  };
  auto ready = unblocked_tasks(tasks, lister);
  ASSERT_TRUE(ready);
  std::vector<AtomId> ids;
  for (const auto& [id, t] : *ready) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<AtomId>{4, 8}));
  EXPECT_EQ(asked, (std::vector<AtomId>{4, 5, 6, 7, 8})) << "only pending tasks are listed";

  const std::vector<TaskEntry> mixed = {{4, task(TaskStatus::Pending)}};
  const std::map<AtomId, std::vector<AtomId>> half = {{4, {1, 9}}};
  auto blocked = unblocked_tasks(
      mixed, [&](AtomId id) -> GraphResult<std::vector<AtomId>> { return half.at(id); });
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->empty()) << "dependencies outside the task list block";

  auto failing = unblocked_tasks(
      tasks, [](AtomId) -> GraphResult<std::vector<AtomId>> { return graph_failure(mem::MemoryError::invalid("x")); });
  ASSERT_FALSE(failing);
}

using GoalTaskTest = test::GraphTest;

TEST_F(GoalTaskTest, GoalsAreImmutableAndTasksLinkDependenciesThenGoal) {
  auto goal = add_goal(*graph_, Goal{"ship", {"tests pass"}, {}, std::nullopt});
  ASSERT_TRUE(goal) << goal.error().message();
  auto first = add_task(*graph_, Task{"build", TaskStatus::Pending, 0, std::nullopt}, {}, *goal);
  ASSERT_TRUE(first) << first.error().message();
  const AtomId deps[] = {*first};
  auto second = add_task(*graph_, Task{"test", TaskStatus::Pending, 0, std::nullopt}, deps, *goal);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(atoms(),
            R"(Integer(1)|goal|ship|{"acceptance_criteria":["tests pass"],"constraints":[],"prompt":"ship","target":null}|Real(0.0)|Real(1.0)|Integer(1);)"
            R"(Integer(2)|task|build|{"attempts":0,"description":"build","last_error":null,"status":"pending"}|Real(0.0)|Real(1.0)|Integer(0);)"
            R"(Integer(3)|task|test|{"attempts":0,"description":"test","last_error":null,"status":"pending"}|Real(0.0)|Real(1.0)|Integer(0))");
  EXPECT_EQ(edges(), "2>1:refines 3>1:refines 3>2:depends_on");

  // A dependency that is not live refuses the whole task, named in the
  // order given; nothing is stored and no id is used up.
  const AtomId missing[] = {*first, 99, 98};
  auto orphan = add_task(*graph_, Task{"orphan", TaskStatus::Pending, 0, std::nullopt}, missing, *goal);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "atom 99 is not live in region 'agent'");
  EXPECT_EQ(orphan.error().tag(), 8);
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine"), "Integer(3)");
  EXPECT_EQ(edges(), "2>1:refines 3>1:refines 3>2:depends_on");
  EXPECT_EQ(*add_task(*graph_, Task{"after", TaskStatus::Pending, 0, std::nullopt}, {}, *goal), 4u);
}

TEST_F(GoalTaskTest, NextUnblockedTasksFollowTheRegionsDependencyEdges) {
  auto goal = add_goal(*graph_, Goal{"ship", {}, {}, std::nullopt});
  ASSERT_TRUE(goal);
  const auto add = [&](TaskStatus status, std::vector<AtomId> deps) {
    auto id = add_task(*graph_, Task{"t", status, 0, std::nullopt}, deps, *goal);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  };
  const AtomId done = add(TaskStatus::Done, {});
  const AtomId failed = add(TaskStatus::Failed, {});
  const AtomId running = add(TaskStatus::InProgress, {});
  const AtomId free = add(TaskStatus::Pending, {});
  const AtomId after_done = add(TaskStatus::Pending, {done});
  add(TaskStatus::Pending, {done, failed});
  add(TaskStatus::Pending, {running});
  add(TaskStatus::Pending, {*goal});
  add(TaskStatus::Done, {running});
  auto next = next_unblocked_tasks(*graph_);
  ASSERT_TRUE(next) << next.error().message();
  std::vector<AtomId> ids;
  for (const auto& [id, _] : *next) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<AtomId>{free, after_done}));

  // Finishing the dependency releases its dependent.
  ASSERT_TRUE(set_task_status(*graph_, running, TaskStatus::Done));
  next = next_unblocked_tasks(*graph_);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 3u);
}

}  // namespace
}  // namespace roz::ai
