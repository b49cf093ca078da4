import math

import numpy as np
import pytest

import rozaradiz as rz


def test_goal_and_task_records():
    goal = rz.Goal("ship it")
    assert (goal.prompt, goal.acceptance_criteria, goal.constraints, goal.target) == ("ship it", [], [], None)
    goal.acceptance_criteria.append("x")
    assert goal.acceptance_criteria == []
    full = rz.Goal("p", acceptance_criteria=["a"], constraints=["c"], target="t")
    assert (full.acceptance_criteria, full.constraints, full.target) == (["a"], ["c"], "t")
    assert repr(rz.Goal('say "hi"\nnow\t\\')) == r'Goal(prompt="say \"hi\"\nnow\t\\")'
    assert repr(rz.Task("write tests")) == 'Task(description="write tests", status=pending)'
    for word in ["IN_PROGRESS", "InProgress", "inprogress"]:
        assert rz.Task("t", status=word).status == "in_progress"
    task = rz.Task("t", status="done", attempts=4294967295, last_error="e")
    assert (task.status, task.attempts, task.last_error) == ("done", 4294967295, "e")
    with pytest.raises(ValueError, match=r"unknown task status 'started' \(pending\|in_progress\|done\|failed\)"):
        rz.Task("t", status="Started")
    # The attempts conversion fails before the bad status is parsed.
    with pytest.raises(ValueError, match="^attempts must not be negative, got -1$"):
        rz.Task("t", status="Started", attempts=-1)
    with pytest.raises(OverflowError):
        rz.Task("t", attempts=2**32)
    for call, name in [(lambda: rz.Goal(1), "prompt"), (lambda: rz.Goal("p", constraints="c"), "constraints"),
                       (lambda: rz.Task("t", last_error=3), "last_error"), (lambda: rz.Evidence("s", 2), "content")]:
        with pytest.raises(TypeError) as info:
            call()
        assert f"while processing '{name}'" in info.value.__notes__
    with pytest.raises(TypeError):
        rz.Goal("p", ["a"])


def test_note_records():
    evidence = rz.Evidence("answer", "42")
    assert (evidence.source, evidence.content) == ("answer", "42")
    assert rz.Hypothesis("h").confidence == 1.0 and rz.Hypothesis("h", 2.5).confidence == 2.5
    assert rz.Reflection("r", 0.9).confidence == 0.8999999761581421
    assert not hasattr(rz.Evidence("s", "c"), "__dict__")


def test_check_verdict_rule():
    cases = [
        (True, True, 3, 3, "pass"),
        (True, True, 4, 3, "drift"),
        (False, True, 0, 3, "violation"),
        (True, False, 0, 3, "violation"),
        (False, False, 9, 3, "violation"),
        (np.bool_(True), True, 0, 0, "pass"),
    ]
    for provenance, satisfied, count, bound, verdict in cases:
        check = rz.CoInstantiationCheck("act", 1, 2, provenance, satisfied, count, bound)
        assert check.verdict == verdict, (provenance, satisfied, count, bound)
    check = rz.CoInstantiationCheck('say "x"', -5, 2, True, True, 0, 1)
    assert (check.version, check.timestamp_micros, check.prev_hash, check.this_hash) == (1, 0, "", "")
    assert (check.goal_ref, check.self_model_ref, check.has_provenance) == (-5, 2, True)
    assert repr(check) == r'CoInstantiationCheck(action_id="say \"x\"", verdict=pass)'
    with pytest.raises(TypeError) as info:
        rz.CoInstantiationCheck("a", 1, 2, 1, True, 0, 0)
    assert "while processing 'has_provenance'" in info.value.__notes__
    with pytest.raises(OverflowError):
        rz.CoInstantiationCheck("a", 1, 2, True, True, -1, 0)


def test_self_model_and_result_records():
    model = rz.SelfModel("helper")
    assert (model.identity, model.goal_ref) == ("helper", None)
    assert rz.SelfModel("h", goal_ref=7).goal_ref == 7
    assert repr(rz.SelfModel('a"b')) == r'SelfModel(identity="a\"b")'
    with pytest.raises(TypeError):
        rz.SelfModel("h", 7)
    for cls in [rz.ChainReport, rz.VerifiedExport, rz.TraceEvictionPolicy]:
        with pytest.raises(TypeError):
            cls()


def test_discovery_goal_and_trace_policy():
    goal = rz.Goal("find")
    dg = rz.DiscoveryGoal(goal)
    assert (dg.kind, dg.baseline_score, dg.archive_width, dg.max_idle_rounds, dg.max_mints) == (
        "construction", 0.0, 16, 5, 100)
    assert rz.DiscoveryGoal(goal, kind="LEMMA").kind == "lemma"
    assert dg.goal is not dg.goal and dg.goal.prompt == "find"
    loose = rz.DiscoveryGoal(goal, baseline_score=math.nan, archive_width=0, max_idle_rounds=0, max_mints=0)
    assert math.isnan(loose.baseline_score) and loose.archive_width == 0
    with pytest.raises(ValueError, match=r"unknown verified kind 'theorem' \(construction\|lemma\)"):
        rz.DiscoveryGoal(goal, kind="Theorem")
    # A later numeric argument is converted before the kind is parsed.
    with pytest.raises(ValueError, match="^max_mints must not be negative, got -1$"):
        rz.DiscoveryGoal(goal, kind="Theorem", max_mints=-1)
    for name, value in [("archive_width", 2**64), ("max_idle_rounds", 2**32)]:
        with pytest.raises(OverflowError) as info:
            rz.DiscoveryGoal(goal, **{name: value})
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError):
        rz.DiscoveryGoal("find")
    with pytest.raises(ValueError, match="^older_than_micros must not be negative, got -5$"):
        rz.TraceEvictionPolicy.by_age(-5)
    rz.TraceEvictionPolicy.by_total_cost(math.nan)
    rz.TraceEvictionPolicy.keep_last_n(0)
    with pytest.raises(ValueError, match="^n must not be negative, got -1$"):
        rz.TraceEvictionPolicy.keep_last_n(-1)
