import math
import threading

import pytest

import rozaradiz as rz


def test_agent_config_settings():
    config = rz.AgentConfig()
    defaults = dict(seed=1, drift_bound=5, max_replans=3, max_tool_attempts=3, max_react_steps=6, max_repairs=2,
                    recall_context_k=5, temperature=0.0)
    assert {name: getattr(config, name) for name in defaults} == defaults
    config.seed = None
    config.temperature = 0.7
    config.recall_context_k = 2**64 - 1
    config.max_repairs = 0
    assert (config.seed, config.temperature, config.recall_context_k, config.max_repairs) == (
        None, 0.699999988079071, 2**64 - 1, 0)
    for name, value, cls in [("drift_bound", -1, ValueError), ("drift_bound", 4294967296, OverflowError),
                             ("seed", -1, OverflowError), ("seed", "1", TypeError), ("temperature", None, TypeError)]:
        with pytest.raises(cls):
            setattr(config, name, value)
    assert config.drift_bound == 5
    with pytest.raises(TypeError):
        del config.seed


def test_agent_config_methods():
    config = rz.AgentConfig()
    config.set_recall_context_weights(-1.0, math.nan, 0.0, 2.0)
    config.set_recall_context_graph_expand(2, ["CAUSES", "similar_to"])
    config.set_recall_context_graph_expand(0, [])
    with pytest.raises(ValueError, match=r"unknown edge kind 'bogus' \(causes\|contradicts\|refines\|precedes\|"
                                         r"supersedes\|derived_from\|depends_on\|similar_to\)"):
        config.set_recall_context_graph_expand(2, ["causes", "Bogus"])
    config.clear_recall_context_graph_expand()
    config.set_recall_context_kinds([])
    config.set_recall_context_as_of(-3)
    config.set_recall_context_as_of()
    config.set_recall_context_payload_filter({"tag": "x"})
    config.set_recall_context_payload_filter(None)
    with pytest.raises(TypeError):
        config.set_recall_context_kinds("evidence")
    with pytest.raises(TypeError):
        config.set_recall_context_payload_filter({1, 2})
    with pytest.raises(TypeError) as info:
        config.set_prompt_library(object())
    assert "while processing 'library'" in info.value.__notes__
    config.set_prompt_library(rz.PromptLibrary())


def test_agent_budget():
    budget = rz.AgentBudget()
    assert (budget.max_steps, budget.max_tokens, budget.max_wall_secs, budget.max_cost_usd, budget.max_proposals,
            budget.max_checker_calls) == (50, 1000000, 600, None, 100000, 1000000)
    given = rz.AgentBudget(max_steps=0, max_tokens=2**64 - 1, max_cost_usd=-1.0, max_checker_calls=None)
    assert (given.max_steps, given.max_tokens, given.max_cost_usd, given.max_checker_calls) == (
        0, 2**64 - 1, -1.0, 1000000)
    # The caps are counts: a negative one is a ValueError naming it; past its width, an OverflowError noting it.
    for kwargs, cls, message in [
        (dict(max_steps=-1), ValueError, "max_steps must not be negative, got -1"),
        (dict(max_tokens=-(2**70)), ValueError, f"max_tokens must not be negative, got {-(2**70)}"),
        (dict(max_checker_calls=-1), ValueError, "max_checker_calls must not be negative, got -1"),
        (dict(max_proposals=2**32), OverflowError, "out of range integral type conversion attempted"),
        (dict(max_wall_secs=2**64), OverflowError, ""),
        (dict(max_cost_usd="x"), TypeError, ""),
    ]:
        with pytest.raises(cls) as info:
            rz.AgentBudget(**kwargs)
        assert str(info.value).startswith(message)
        assert cls is ValueError or f"while processing '{next(iter(kwargs))}'" in info.value.__notes__
    with pytest.raises(TypeError):
        rz.AgentBudget(10)
    with pytest.raises(AttributeError):
        budget.max_steps = 3


def test_counts_refuse_a_negative_value_by_name():
    # Every count the agent classes take is a ValueError naming it when negative, never an OverflowError.
    config = rz.AgentConfig()
    for name in ["drift_bound", "max_replans", "max_tool_attempts", "max_react_steps", "max_repairs",
                 "recall_context_k"]:
        with pytest.raises(ValueError, match=f"^{name} must not be negative, got -1$"):
            setattr(config, name, -1)
        setattr(config, name, 7)
        assert getattr(config, name) == 7
    with pytest.raises(OverflowError):
        config.max_replans = 2**32
    for call, message in [
        (lambda: rz.Task("t", attempts=-1), "attempts must not be negative, got -1"),
        (lambda: rz.LlmProposer(max_tokens=-1), "max_tokens must not be negative, got -1"),
        (lambda: config.set_recall_context_graph_expand(-1, ["causes"]), "depth must not be negative, got -1"),
        (lambda: rz.RecallOptions(graph_expand=(-1, ["causes"])), "depth must not be negative, got -1"),
        (lambda: rz.TraceEvictionPolicy.by_age(-5), "older_than_micros must not be negative, got -5"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            call()
    assert rz.Task("t", attempts=2).attempts == 2
    rz.TraceEvictionPolicy.by_age(0)
    # A tuple of the wrong length is a TypeError wherever a tuple is taken.
    for call in [lambda: rz.RecallOptions(weights=(1.0, 1.0, 1.0)), lambda: rz.RecallOptions(graph_expand=(1,)),
                 lambda: rz.Filter([(0, [1], 2)])]:
        with pytest.raises(TypeError, match="^expected tuple of length"):
            call()


def test_hooks_and_settings_no_run_could_use_are_refused_where_given():
    config = rz.AgentConfig()
    for value in [math.nan, math.inf, -math.inf, -5.0, 1e39]:
        with pytest.raises(ValueError, match=r"^temperature must be finite and not negative, got "):
            config.temperature = value
    config.temperature = 1.5
    for call, message in [
        (lambda: config.set_verifier(5), "verifier must provide a callable verify(request) method"),
        (lambda: config.set_verifier(type("V", (), {"verify": 1})()), "verifier must provide a callable"),
        (lambda: config.set_proposal_operator("x"), "proposer must be an LlmProposer or provide a callable "
                                                    "propose(context, completer) method"),
        (lambda: rz.AgentBudget(max_steps=True), "max_steps must be a number, not bool"),
        (lambda: rz.AgentBudget(max_tokens=False), "max_tokens must be a number, not bool"),
        (lambda: rz.AgentBudget(max_cost_usd=True), "max_cost_usd must be a number, not bool"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(message)
    for make in [rz.Hypothesis, rz.Reflection]:
        for value in [math.nan, math.inf]:
            with pytest.raises(ValueError, match=r"^confidence must be finite, got (nan|inf)$"):
                make("note", value)
    # Objects with the methods are taken as they were.
    config.set_verifier(type("V", (), {"verify": lambda self, request: True})())
    config.set_proposal_operator(type("P", (), {"propose": lambda self, context, completer: []})())
    config.set_proposal_operator(rz.LlmProposer())
    assert config.temperature == 1.5 and rz.AgentBudget(max_steps=3, max_cost_usd=1).max_cost_usd == 1.0


def test_prompt_library_overrides():
    lib = rz.PromptLibrary()
    default = lib.resolve("planner")
    assert default and lib.resolve("proposer") != default
    lib.set("planner", 2, "A")
    assert lib.resolve("planner") == "A"
    lib.set("planner", 1, "B")
    assert lib.resolve("planner") == "B"
    lib.set(id="proposer", version=0, text="")
    assert lib.resolve("proposer") == ""
    with pytest.raises(ValueError, match=r"unknown prompt id 'Planner' \(planner\|execute\|reflect\|"
                                         r"constraint_critic\|acceptance_critic\|proposer\)"):
        lib.resolve("Planner")
    with pytest.raises(ValueError, match="unknown prompt id 'planner ' "):
        lib.set("planner ", 1, "x")
    with pytest.raises(ValueError, match="^version must not be negative, got -1$"):
        lib.set("planner", -1, "x")
    with pytest.raises(OverflowError) as info:
        lib.set("planner", 2**32, "x")
    assert "while processing 'version'" in info.value.__notes__
    assert lib.resolve("planner") == "B"


def test_prompt_library_from_region(mem):
    memory = mem.memory()
    memory.create_region("p", rz.MockEmbedder(8))
    assert rz.PromptLibrary.from_region(memory, "p").resolve("planner") == rz.PromptLibrary().resolve("planner")
    atoms = [("A", {"name": "planner", "version": 2}), ("B", {"name": "planner", "version": 3}),
             ("C", {"name": "planner", "version": 3}), ("D", {"name": "planner", "version": 1}),
             ("E", {"name": "execute", "version": "7"}), ("F", {"name": "execute"}),
             ("G", {"name": "Reflect", "version": 9}), ("H", {"version": 9})]
    for text, payload in atoms:
        memory.remember("p", {"kind": "prompt", "text": text, "payload": payload})
    lib = rz.PromptLibrary.from_region(memory, "p")
    assert (lib.resolve("planner"), lib.resolve("execute")) == ("C", "F")
    assert lib.resolve("reflect") == rz.PromptLibrary().resolve("reflect")
    with pytest.raises(rz.ProgrammingError, match="region 'nope' not found"):
        rz.PromptLibrary.from_region(memory, "nope")
    with pytest.raises(TypeError):
        rz.PromptLibrary.from_region(mem, "p")
