import json

import pytest

import rozaradiz as rz


class ModelOnly:
    model_id = "py"


def test_agent_construction_takes_the_tools(mem):
    memory = mem.memory()
    memory.create_region("a", rz.MockEmbedder(8))
    tools = rz.ToolRegistry()
    tools.add_run_command(["ls"], ".", 100)
    config = rz.AgentConfig()
    agent = rz.Agent(memory, "a", rz.LLMClient.mock(), tools=tools, budget=rz.AgentBudget(max_steps=3),
                     config=config)
    assert tools.names() == []
    tools.add_run_command(["git"], ".", 100)
    assert tools.names() == ["run_command"]
    # The registry an agent took is refused to the next one, refilled or not,
    # rather than handing it an empty tool set; a new registry is taken.
    for _ in range(2):
        with pytest.raises(ValueError, match=r"^this ToolRegistry's tools were given to an earlier Agent; "
                                             r"build a new registry$") as info:
            rz.Agent(memory, "a", rz.LLMClient.mock(), tools=tools)
        assert "while processing 'tools'" in info.value.__notes__
    assert tools.names() == ["run_command"]
    rz.Agent(memory, "a", rz.LLMClient.mock(), tools=rz.ToolRegistry())
    config.seed = 9
    rz.Agent(memory, "a", ModelOnly())
    first, second = agent.graph(), agent.graph()
    assert first is not second and first.tasks() == []
    goal = first.add_goal(rz.Goal("g"))
    assert second.get_goal(goal).prompt == "g"


def test_agent_arguments_are_checked(mem):
    memory = mem.memory()
    mock = rz.LLMClient.mock()
    cases = [
        (lambda: rz.Agent(mem, "a", mock), TypeError, "memory"),
        (lambda: rz.Agent(memory, 1, mock), TypeError, "region"),
        (lambda: rz.Agent(memory, "a", mock, tools=[]), TypeError, "tools"),
        (lambda: rz.Agent(memory, "a", mock, budget={}), TypeError, "budget"),
        (lambda: rz.Agent(memory, "a", mock, config=rz.AgentBudget()), TypeError, "config"),
    ]
    for build, cls, name in cases:
        with pytest.raises(cls) as info:
            build()
        assert f"while processing '{name}'" in info.value.__notes__
    with pytest.raises(AttributeError):
        rz.Agent(memory, "a", object())

    class BadModel:
        model_id = 3
    with pytest.raises(TypeError):
        rz.Agent(memory, "a", BadModel())
    with pytest.raises(TypeError):
        rz.Agent(memory, "a", mock, rz.ToolRegistry())


class Scripted:
    """Plans one task, answers it with text, and approves every verdict."""

    model_id = "scripted"

    def __init__(self, answer="42"):
        self.answer = answer
        self.requests = []

    def complete(self, request):
        self.requests.append(request)
        tools = [t["name"] for t in request["tools"]]
        usage = {"input_tokens": 5, "output_tokens": 5, "cost_usd": 0.0}
        if "submit_plan" in tools:
            plan = {"goal": {"prompt": "answer", "acceptance_criteria": ["an answer"], "constraints": []},
                    "tasks": [{"description": "answer it", "deps": []}]}
            return {"tool_calls": [{"id": "p", "name": "submit_plan", "arguments": plan}], "usage": usage}
        if "verdict" in tools:
            return {"tool_calls": [{"id": "v", "name": "verdict", "arguments": {"satisfied": True, "reason": "ok"}}],
                    "usage": usage}
        return {"content": self.answer, "usage": usage}


@pytest.fixture
def memory(mem):
    memory = mem.memory()
    memory.create_region("a", rz.MockEmbedder(8))
    return memory


def test_scripted_run_succeeds_and_replays(memory):
    client = Scripted()
    report = rz.Agent(memory, "a", client, budget=rz.AgentBudget(max_steps=20)).run("what is it?")
    assert (report.terminated_by, report.budget_exceeded, report.chain_valid, report.final_answer) == (
        "success", None, True, "42")
    assert report.tasks_done == 1 and isinstance(report.goal_id, int)
    assert repr(report) == "AgentReport(terminated_by=success, tasks_done=1, chain_valid=true)"
    assert all(r["model_id"] == "scripted" for r in client.requests)
    graph = rz.Agent(memory, "a", client).graph()
    assert graph.get_goal_status(report.goal_id) == "achieved" and graph.verify_chain().valid
    # A replay over a fresh region holding the same traces answers every call from them.
    replayed = rz.LLMClient.replay(graph)
    assert replayed.model_id == "scripted"
    memory.create_region("b", rz.MockEmbedder(8))
    again = rz.Agent(memory, "b", replayed, budget=rz.AgentBudget(max_steps=20)).run("what is it?")
    assert (again.terminated_by, again.final_answer, replayed.replay_misses) == ("success", "42", 0)


def test_budget_stops_are_reports(memory):
    cases = [
        (dict(max_steps=0), "budget_exceeded", "steps"),
        (dict(max_tokens=0), "budget_exceeded", "tokens"),
        (dict(max_wall_secs=0), "budget_exceeded", "wall"),
        (dict(max_steps=0, max_tokens=0), "budget_exceeded", "steps"),
        (dict(max_cost_usd=-1.0), "invalid_cost_limit", None),
        (dict(max_cost_usd=float("nan")), "invalid_cost_limit", None),
        (dict(max_cost_usd=-0.0), "budget_exceeded", "cost"),
        (dict(max_proposals=0), "budget_exceeded", "proposals"),
    ]
    for budget, terminated_by, cap in cases:
        report = rz.Agent(memory, "a", Scripted(), budget=rz.AgentBudget(**budget)).run("q")
        assert (report.terminated_by, report.budget_exceeded, report.goal_id, report.final_answer) == (
            terminated_by, cap, None, None), budget
    # Without token counts the next budget test ends the run.
    report = rz.Agent(memory, "a", rz.LLMClient.mock(), budget=rz.AgentBudget(max_steps=20)).run("q")
    assert report.terminated_by == "token_usage_unavailable" and report.budget_exceeded is None


def test_a_failing_python_client_ends_the_run_with_its_error(memory):
    class Broken:
        model_id = "broken"

        def complete(self, request):
            raise RuntimeError("boom")
    # The failed call is the run's error, not the usage it left unknown.
    with pytest.raises(rz.LlmError, match="^llm backend error: RuntimeError: boom$"):
        rz.Agent(memory, "a", Broken()).run("q")
    assert [t.text for t in memory.fetch("a", kind="llm_trace")] != []


class Toy:
    """Scores a candidate by its "n"; deterministic, so it may mint."""

    checker_id = "toy"
    checker_version = "1"

    def __init__(self):
        self.checks = []

    def verify(self, check):
        self.checks.append(check)
        return True

    def score(self, check):
        self.checks.append(check)
        artifact = json.loads(check["evidence"][0][1])
        return {"satisfied": True, "score": float(artifact["n"]), "cell": "all"}


class Proposer:
    def __init__(self):
        self.kept = None

    def propose(self, ctx, llm):
        self.kept = llm
        assert ctx["goal"]["prompt"] == "find big n" and ctx["system"] == rz.PromptLibrary().resolve("proposer")
        return [{"n": 1}, {"n": 3}]


def test_run_discovery_with_a_toy_verifier(memory):
    config = rz.AgentConfig()
    goal = rz.DiscoveryGoal(rz.Goal("find big n"), max_idle_rounds=1, max_mints=5)
    agent = rz.Agent(memory, "a", Scripted(), config=config)
    with pytest.raises(rz.AgentError, match="agent: run_discovery requires a proposal_operator"):
        agent.run_discovery(goal)
    proposer = Proposer()
    config.set_proposal_operator(proposer)
    with pytest.raises(rz.AgentError, match="agent: run_discovery requires a verifier"):
        rz.Agent(memory, "a", Scripted(), config=config).run_discovery(goal)

    class Unattested(Toy):
        checker_version = None
    config.set_verifier(Unattested())
    with pytest.raises(rz.AgentError, match=r"agent: run_discovery verifier must be a deterministic checker "
                                            r"\(attestation is None\)"):
        rz.Agent(memory, "a", Scripted(), config=config).run_discovery(goal)
    toy = Toy()
    config.set_verifier(toy)
    report = rz.Agent(memory, "a", Scripted(), config=config, budget=rz.AgentBudget(max_steps=50)).run_discovery(goal)
    assert report.best_score == 3.0 and report.best_artifact == {"n": 3}
    assert report.verified in report.minted and report.proposals >= 2 and report.chain_valid
    exported = rz.BeliefGraph(memory, "a").export_verified_artifact(report.verified)
    assert (exported.checker_id, exported.checker_version, exported.score) == ("toy", "1", 3.0)
    assert toy.checks[0]["kind"] == "rank" and toy.checks[0]["evidence"][0][0] == "candidate"
    with pytest.raises(rz.ProgrammingError, match=r"completer is valid only during propose\(\); it cannot be used "
                                                  r"afterward"):
        proposer.kept.complete({"messages": []})


def test_config_verifier_and_proposer_arguments():
    config = rz.AgentConfig()

    class BadAttestation:
        checker_id = "x"
        checker_version = 2
    with pytest.raises(TypeError):
        config.set_verifier(BadAttestation())
    config.set_proposal_operator(rz.LlmProposer(artifact_schema={"type": "string"}, plain_json=True))
    for kwargs, cls in [(dict(temperature=None), TypeError), (dict(max_tokens=-1), ValueError),
                        (dict(max_tokens=4294967296), OverflowError), (dict(plain_json=1), TypeError)]:
        with pytest.raises(cls):
            rz.LlmProposer(**kwargs)
    with pytest.raises(TypeError):
        rz.LlmProposer(0.5)
    with pytest.raises(TypeError):
        rz.Completer()
