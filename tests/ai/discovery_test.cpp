// The discovery search against a scripted proposal operator and a
// deterministic verifier that scores artifacts {"v": n} with n.
#include "ai/discovery.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ai/propose.h"
#include "ai/run_fixture.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

using sql::json::JsonValue;

JsonValue artifact(std::string_view text) { return test::tool_call("", "", text).arguments; }

// Answers each propose and repair call with the next scripted list (or
// error); an exhausted script proposes nothing.
class ScriptedProposer final : public ProposalOperator {
 public:
  mutable std::deque<ProposalResult> proposals;
  mutable std::deque<ProposalResult> repairs;
  mutable std::vector<std::string> repaired;

  ProposalResult propose(const ProposalContext&, MeteredCompletion) const override { return next(proposals); }
  ProposalResult repair(const ProposalContext&, const RejectedCandidate& rejected, MeteredCompletion) const override {
    repaired.push_back(rejected.reason + ":" + sql::json::to_json_text(rejected.artifact));
    return next(repairs);
  }

 private:
  static ProposalResult next(std::deque<ProposalResult>& script) {
    if (script.empty()) return std::vector<Candidate>{};
    ProposalResult r = std::move(script.front());
    script.pop_front();
    return r;
  }
};

ProposalResult candidates(std::initializer_list<std::string_view> texts) {
  std::vector<Candidate> out;
  for (std::string_view t : texts) out.push_back(Candidate{artifact(t), "python-proposed"});
  return out;
}

// Score = "v"; satisfied unless "v" is negative (reason "negative");
// cross-checks fail for the scores listed in `refuse`.
class ScoreVerifier final : public Verifier {
 public:
  std::set<double> refuse;
  bool short_batch = false;
  std::optional<Attestation> attested = Attestation{"checker", "1"};

  VerifierResult<Judgement> verify(const CheckRequest&) const override { return Judgement{true, ""}; }
  VerifierResult<ScoreVerdict> score(const CheckRequest& request) const override {
    const double v = value(request);
    const JsonValue a = artifact(request.evidence[0].content);
    const std::string* cell = llm::string_of(llm::member(a, "cell"));
    return ScoreVerdict{v >= 0, v, v < 0 ? "negative" : "", cell ? *cell : "",
                        llm::member(a, "terminal") != nullptr};
  }
  std::optional<Attestation> attestation() const override { return attested; }
  VerifierResult<bool> cross_check(const CheckRequest& request) const override {
    return !refuse.contains(value(request));
  }
  VerifierResult<std::vector<bool>> cross_check_all(std::span<const CheckRequest> requests) const override {
    auto all = Verifier::cross_check_all(requests);
    if (all && short_batch) all->pop_back();
    return all;
  }

 private:
  static double value(const CheckRequest& request) {
    EXPECT_EQ(request.kind, CheckKind::Rank);
    const JsonValue a = artifact(request.evidence[0].content);
    const JsonValue* v = llm::member(a, "v");
    return v ? std::stod(v->number_text()) : 0.0;
  }
};

class DiscoveryTest : public test::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    config_.proposal_operator = proposer_;
    config_.verifier = verifier_;
    client_ = std::make_shared<test::ScriptedClient>(std::deque<test::Outcome>{});
  }
  RunResult<DiscoveryReport> run(const DiscoveryGoal& goal) {
    log_.str("");
    return run_discovery(DiscoveryAgent{config_, budget_, client_, *graph_}, goal, log_);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::shared_ptr<ScriptedProposer> proposer_ = std::make_shared<ScriptedProposer>();
  std::shared_ptr<ScoreVerifier> verifier_ = std::make_shared<ScoreVerifier>();
  AgentConfig config_;
  AgentBudget budget_;
  std::ostringstream log_;
};

TEST_F(DiscoveryTest, MintsOnlyCrossCheckedImprovementsAndStopsAfterIdleRounds) {
  verifier_->refuse = {3.0};
  proposer_->proposals = {candidates({R"({"v":1,"statement":"one"})", R"({"v":3})", R"({"v":2})"}),
                          candidates({R"({"v":2})"})};
  DiscoveryGoal goal{Goal{"find", {}, {}, std::nullopt}};
  goal.max_idle_rounds = 2;
  auto report = run(goal);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(termination_name(report->terminated_by), "success");
  ASSERT_EQ(report->minted.size(), 2u);
  EXPECT_EQ(report->verified, report->minted[1]);
  EXPECT_EQ(report->cross_check_failures, 1u);
  EXPECT_EQ(report->proposals, 3u);
  EXPECT_EQ(report->barren_rounds, 1u);
  EXPECT_EQ(report->checker_calls, 4u);
  EXPECT_EQ(report->valid_candidates, 4u);
  EXPECT_EQ(report->best_score, 3.0);
  EXPECT_EQ(sql::json::to_json_text(*report->best_artifact), R"({"v":3})");
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(count("candidate"), "Integer(4)");
  EXPECT_EQ(count("verified_construction"), "Integer(2)");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[discovery] minted " + std::to_string(report->minted[0]) + " (score 1.000): one",
                         "[discovery] minted " + std::to_string(report->minted[1]) + R"( (score 2.000): {"v":2})",
                         "[discovery] round 1: valid 3, minted 2, best 3.000, idle 0/2",
                         "[discovery] round 2: valid 4, minted 2, best 3.000, idle 1/2",
                         "[discovery] barren round 3: operator yielded 0 candidates without an LLM reply",
                         "[discovery] round 3: valid 4, minted 2, best 3.000, idle 2/2",
                     }));

  // A later search sees the earlier results only as elites; max_mints caps it.
  verifier_->refuse.clear();
  proposer_->proposals = {candidates({R"({"v":5,"cell":"a"})", R"({"v":6,"cell":"b"})"})};
  goal.max_mints = 1;
  goal.max_idle_rounds = 0;
  report = run(goal);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->minted.size(), 1u);
  EXPECT_EQ(report->proposals, 2u);
  EXPECT_EQ(count("verified_construction"), "Integer(3)");
}

TEST_F(DiscoveryTest, RejectedCandidatesAreRepairedWhileRepairsRemain) {
  config_.max_repairs = 1;
  proposer_->proposals = {candidates({R"({"v":-1})", R"({"v":0})"})};
  proposer_->repairs = {candidates({R"({"v":-2})"})};
  DiscoveryGoal goal{Goal{"find", {}, {}, std::nullopt}};
  goal.max_idle_rounds = 1;
  auto report = run(goal);
  ASSERT_TRUE(report) << report.error().message();
  // The repair of the repair is not asked for: its repairs are spent.
  EXPECT_EQ(proposer_->repaired, std::vector<std::string>{R"(negative:{"v":-1})"});
  EXPECT_EQ(report->checker_calls, 3u);
  EXPECT_EQ(report->valid_candidates, 0u);
  EXPECT_EQ(report->sample_reject_reason, "negative");
  // Score 0 is accepted and stored, but does not beat the baseline.
  EXPECT_EQ(report->best_score, 0.0);
  EXPECT_TRUE(report->minted.empty());
  EXPECT_EQ(termination_name(report->terminated_by), "success");

  // A short cross-check batch fails the search.
  verifier_->short_batch = true;
  proposer_->proposals = {candidates({R"({"v":4})"})};
  auto failed = run(goal);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "agent: cross-check batch verdict count mismatch");
}

TEST_F(DiscoveryTest, PreconditionsAndOperatorFailures) {
  struct Case {
    bool op;
    bool verifier;
    bool attested;
    std::string want;
  };
  const Case cases[] = {
      {false, false, true, "agent: run_discovery requires a proposal_operator"},
      {true, false, true, "agent: run_discovery requires a verifier"},
      {true, true, false, "agent: run_discovery verifier must be a deterministic checker (attestation is None)"},
  };
  for (const Case& c : cases) {
    config_.proposal_operator = c.op ? proposer_ : nullptr;
    config_.verifier = c.verifier ? verifier_ : nullptr;
    verifier_->attested = c.attested ? std::optional<Attestation>(Attestation{"c", "1"}) : std::nullopt;
    auto r = run(DiscoveryGoal{Goal{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(count("candidate"), "Integer(0)");
  EXPECT_EQ(parse_artifact_kind("lemma"), ArtifactKind::Lemma);
  EXPECT_EQ(parse_artifact_kind("proof").error().message(), "agent: unknown verified kind 'proof' (construction|lemma)");

  config_.proposal_operator = proposer_;
  config_.verifier = verifier_;
  verifier_->attested = Attestation{"c", "1"};
  proposer_->proposals = {std::unexpected(ProposalError::operator_failed("bad state"))};
  auto failed = run(DiscoveryGoal{Goal{}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "agent: proposer: proposal operator failed: bad state");
}

TEST_F(DiscoveryTest, ModelRepliesWithoutCandidatesAreBarrenRounds) {
  client_ = std::make_shared<test::ScriptedClient>(
      std::deque<test::Outcome>{test::text_reply("I cannot think of any \"good\" one"), test::text_reply("none")});
  config_.proposal_operator = std::make_shared<LlmProposer>(LlmProposer::Settings{});
  DiscoveryGoal goal{Goal{"find", {}, {}, std::nullopt}};
  goal.max_idle_rounds = 2;
  auto report = run(goal);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(termination_name(report->terminated_by), "incomplete");
  EXPECT_EQ(report->barren_rounds, 2u);
  EXPECT_FALSE(report->best_artifact);
  EXPECT_EQ(lines().at(0),
            R"([discovery] barren round 1: 0 candidates (finish=Stop, tool_calls=0, text head: "I cannot think of any \"good\" one"))");
  EXPECT_EQ(lines().at(1), "[discovery] round 1: valid 0, minted 0, best -inf, idle 1/2");
  EXPECT_EQ(count("llm_trace"), "Integer(2)");
}

TEST_F(DiscoveryTest, BudgetStopsAreOutcomesAndStillMintTheRoundsArchive) {
  budget_.max_checker_calls = 2;
  proposer_->proposals = {candidates({R"({"v":1})", R"({"v":2})", R"({"v":3})"})};
  auto report = run(DiscoveryGoal{Goal{"find", {}, {}, std::nullopt}});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(termination_name(report->terminated_by), "budget_exceeded");
  EXPECT_EQ(report->terminated_by.cap(), BudgetCap::CheckerCalls);
  EXPECT_EQ(report->checker_calls, 2u);
  EXPECT_EQ(report->minted.size(), 2u);

  budget_.max_proposals = 0;
  report = run(DiscoveryGoal{Goal{}});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->terminated_by.cap(), BudgetCap::Proposals);
  EXPECT_EQ(report->proposals, 0u);
}

}  // namespace
}  // namespace roz::ai
