import json
import math
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest

import rozaradiz as rz
from conftest import FAST
from rozaradiz import _core


@pytest.fixture
def memory(mem):
    memory = mem.memory()
    memory.create_region("g", rz.MockEmbedder(8))
    return memory


@pytest.fixture
def graph(memory):
    return rz.BeliefGraph(memory, "g")


def anchors(graph):
    goal = graph.add_goal(rz.Goal("ship", constraints=["no network"]))
    model = graph.set_self_model(rz.SelfModel("helper", goal_ref=goal))
    return goal, model


def test_region_is_resolved_by_the_first_call(memory):
    lost = rz.BeliefGraph(memory, "nope")
    with pytest.raises(rz.ProgrammingError, match=r"region 'nope' not found \(call create_region first\)"):
        lost.tasks()
    with pytest.raises(TypeError) as info:
        rz.BeliefGraph(object(), "g")
    assert "while processing 'memory'" in info.value.__notes__


def test_goals_tasks_and_statuses(graph, memory):
    goal = graph.add_goal(rz.Goal("ship", acceptance_criteria=["tests pass"], target="v1"))
    assert memory.fetch_one("g", goal).immutable
    read = graph.get_goal(goal)
    assert (read.prompt, read.acceptance_criteria, read.target) == ("ship", ["tests pass"], "v1")
    first = graph.add_task(rz.Task("write"), [], goal)
    second = graph.add_task(rz.Task("test"), (first,), goal)
    assert [(i, t.description, t.status) for i, t in graph.tasks()] == [(first, "write", "pending"),
                                                                        (second, "test", "pending")]
    graph.set_task_status(first, "InProgress")
    assert graph.get_task(first).status == "in_progress"
    graph.update_task(second, rz.Task("test", status="done", attempts=4294967295))
    graph.record_task_failure(second, "boom")
    failed = graph.get_task(second)
    assert (failed.status, failed.attempts, failed.last_error, failed.description) == (
        "failed", 4294967295, "boom", "test")
    assert graph.get_goal(10**9) is None and graph.get_task(10**9) is None
    with pytest.raises(rz.ProgrammingError, match="malformed goal payload: missing string 'prompt'"):
        graph.get_goal(first)
    with pytest.raises(rz.ProgrammingError, match="task 999999 not found"):
        graph.set_task_status(999999, "done")
    with pytest.raises(ValueError, match="unknown task status 'started'"):
        graph.set_task_status(first, "Started")
    with pytest.raises(TypeError):
        graph.add_task(rz.Task("t"), "12", goal)
    assert graph.get_goal_status(goal) is None
    graph.set_goal_status(goal, "ACHIEVED")
    graph.set_goal_status(goal, "active")
    statuses = memory.fetch("g", kind="goal_status")
    assert [(a.text, a.payload["status"]) for a in statuses] == [("achieved", "active")]
    assert graph.get_goal_status(goal) == "active"
    with pytest.raises(ValueError, match=r"unknown goal status 'done' \(active\|achieved\|abandoned\)"):
        graph.set_goal_status(goal, "Done")


def test_errors_show_the_id_given_and_an_atom_of_another_kind_is_malformed(graph):
    goal, model = anchors(graph)
    missing = [
        (lambda i: graph.set_task_status(i, "done"), rz.ProgrammingError, "task {} not found"),
        (lambda i: graph.record_task_failure(i, "boom"), rz.ProgrammingError, "task {} not found"),
        (lambda i: graph.add_verified_artifact(i, "lemma", "c", "1", 1.0), rz.ProgrammingError,
         "candidate atom {} not found"),
        (lambda i: graph.record_check(rz.CoInstantiationCheck("act", i, model, True, True, 0, 5), goal),
         rz.ProgrammingError, "goal {} not found"),
        (lambda i: graph.record_check(rz.CoInstantiationCheck("act", goal, i, True, True, 0, 5), goal),
         rz.ProgrammingError, "self-model {} not found"),
        (lambda i: graph.update_task(i, rz.Task("t")), rz.DataError, "atom {} is not live"),
    ]
    for call, error, text in missing:
        for id in (-1, -(2**63), 999999):
            with pytest.raises(error) as raised:
                call(id)
            assert str(raised.value).startswith(text.format(id)), str(raised.value)
    # An atom of another kind is no task either, and says why.
    for call in (lambda: graph.set_task_status(goal, "done"), lambda: graph.record_task_failure(goal, "x")):
        with pytest.raises(rz.ProgrammingError, match=r"^malformed task payload: missing string 'description'$"):
            call()


def test_notes_candidates_and_artifacts(graph, memory):
    goal = graph.add_goal(rz.Goal("g"))
    task = graph.add_task(rz.Task("t"), [], goal)
    assert memory.fetch_one("g", graph.add_evidence(rz.Evidence("tool", "saw it"), task)).payload == {
        "source": "tool", "content": "saw it"}
    hypothesis = memory.fetch_one("g", graph.add_hypothesis(rz.Hypothesis("try x", 0.7), goal))
    assert (hypothesis.kind, hypothesis.payload, hypothesis.confidence) == (
        "hypothesis", {"summary": "try x", "confidence": 0.7}, pytest.approx(0.7))
    graph.add_reflection(rz.Reflection("slow", 0.5), task)
    for bad, text in [(lambda: graph.add_reflection(rz.Reflection("x", 1.5), task),
                       "atom confidence must be between 0 and 1"),
                      (lambda: graph.add_candidate("c", math.nan), "atom importance must be finite"),
                      (lambda: graph.add_candidate("c", 1e39), "atom importance must be finite")]:
        with pytest.raises(rz.KestrixError, match=text):
            bad()
    low = graph.add_candidate('{"n": 1}', 0.5)
    high = graph.add_candidate('{"n": 2}', 2.0)
    plain = memory.remember("g", {"kind": "candidate", "text": "no score"})
    lemma = graph.add_verified_artifact(high, "LEMMA", "checker", "1.0", 2.0)
    assert graph.top_scored(["candidate"], 0) == []
    assert graph.top_scored(["candidate", "verified_lemma"], 3) == [(high, '{"n": 2}', 2.0),
                                                                   (lemma, '{"n": 2}', 2.0), (low, '{"n": 1}', 0.5)]
    assert graph.top_scored(["candidate"], 9)[-1] == (plain, "no score", 0.0)
    exported = graph.export_verified_artifact(lemma)
    assert (exported.atom, exported.kind, exported.artifact, exported.score, exported.checker_id,
            exported.checker_version) == (lemma, "lemma", '{"n": 2}', 2.0, "checker", "1.0")
    assert exported.checked_at_micros > 0 and graph.export_verified_artifact(high) is None
    with pytest.raises(ValueError, match="unknown verified kind 'theorem'"):
        graph.add_verified_artifact(high, "theorem", "c", "1", 1.0)
    with pytest.raises(rz.ProgrammingError, match="candidate atom 999999 not found"):
        graph.add_verified_artifact(999999, "lemma", "c", "1", 1.0)
    assert [hit.kind for hit in graph.recall_relevant("saw it", 5)][:1] == ["evidence"]
    # `k` is a count like recall's: negative is a ValueError, beyond 64 bits an OverflowError naming it.
    for ranked in [lambda k: graph.top_scored(["candidate"], k), lambda k: graph.recall_relevant("saw it", k)]:
        with pytest.raises(ValueError, match="^k must not be negative, got -1$"):
            ranked(-1)
        with pytest.raises(OverflowError) as caught:
            ranked(2**64)
        assert caught.value.__notes__ == ["while processing 'k'"]


def _state(mem, graph, probes):
    """Every atom and edge of the database, and what the graph's reads answer."""
    atoms = mem.query("SELECT id, kind, text_content, CAST(payload AS TEXT) FROM memory_atoms_d8_cosine "
                      "ORDER BY id").rows
    edges = mem.query("SELECT src_id, dst_id, kind FROM memory_edges ORDER BY src_id, dst_id, kind").rows
    chain = graph.verify_chain()
    return (atoms, edges, [graph.get_goal_status(p) for p in probes], [i for i, _ in graph.tasks()],
            graph.current_self_model_id(), (chain.valid, chain.total_checks))


def test_a_graph_write_that_raises_changes_nothing(mem, graph):
    goal = graph.add_goal(rz.Goal("ship"))
    task = graph.add_task(rz.Task("t"), [], goal)
    graph.set_goal_status(goal, "active")
    absent = 777777

    def missing(atom):
        return f"atom {atom} is not live in region 'g'"

    def not_a_goal(atom):
        return f"atom {atom} in region 'g' is not a goal: its kind is 'task'"

    def run(cases):
        for what, call, text in cases:
            before = _state(mem, graph, [goal, task, absent])
            with pytest.raises(rz.DataError, match=re.escape(text)):
                call()
            assert _state(mem, graph, [goal, task, absent]) == before, what

    run([
        ("a self-model naming an absent goal", lambda: graph.set_self_model(rz.SelfModel("s", goal_ref=999999)),
         missing(999999)),
        ("a self-model naming a task", lambda: graph.set_self_model(rz.SelfModel("s", goal_ref=task)),
         not_a_goal(task)),
        ("the status of an absent atom", lambda: graph.set_goal_status(absent, "active"), missing(absent)),
        ("the status of a task", lambda: graph.set_goal_status(task, "achieved"), not_a_goal(task)),
        ("a task of an absent goal", lambda: graph.add_task(rz.Task("t"), [], absent), missing(absent)),
        ("a task with an absent dependency", lambda: graph.add_task(rz.Task("t"), [task, absent], goal),
         missing(absent)),
        ("evidence for an absent atom", lambda: graph.add_evidence(rz.Evidence("s", "c"), absent), missing(absent)),
        ("a reflection on an absent atom", lambda: graph.add_reflection(rz.Reflection("r"), absent), missing(absent)),
        ("a hypothesis of an absent goal", lambda: graph.add_hypothesis(rz.Hypothesis("h", 0.5), absent),
         missing(absent)),
    ])
    assert graph.get_goal_status(absent) is None and graph.get_goal_status(task) is None
    model = graph.set_self_model(rz.SelfModel("s", goal_ref=goal))
    check = rz.CoInstantiationCheck("act", goal, model, True, True, 0, 5)
    graph.record_check(check, task)
    run([
        ("a check of an absent action", lambda: graph.record_check(check, absent), missing(absent)),
        ("a version naming an absent goal", lambda: graph.supersede_self_model(rz.SelfModel("s2", goal_ref=absent)),
         missing(absent)),
    ])
    graph.record_check(check, task)
    report = graph.verify_chain()
    assert (report.valid, report.total_checks) == (True, 2)

    # A step that fails after the atom and its first edges were written in
    # the same transaction: every refines edge is refused as it is inserted.
    mem.execute("CREATE TABLE refused (id INTEGER PRIMARY KEY, x INTEGER CHECK (x > 0))")
    mem.execute("CREATE TRIGGER refuse_refines AFTER INSERT ON memory_edges FOR EACH ROW "
                "WHEN (NEW.kind = 'refines') BEGIN INSERT INTO refused VALUES (1, 0); END")
    for what, call in [("a task after its depends_on edge", lambda: graph.add_task(rz.Task("t"), [task], goal)),
                       ("a hypothesis", lambda: graph.add_hypothesis(rz.Hypothesis("h", 0.5), goal)),
                       ("a check after its derived_from edge", lambda: graph.record_check(check, task))]:
        before = _state(mem, graph, [goal, task])
        with pytest.raises(rz.KestrixError, match="CHECK constraint failed"):
            call()
        assert _state(mem, graph, [goal, task]) == before, what
    mem.execute("DROP TRIGGER refuse_refines ON memory_edges")
    graph.record_check(check, task)
    report = graph.verify_chain()
    assert (report.valid, report.total_checks) == (True, 3)


def test_self_model_is_write_once(graph):
    goal, model = anchors(graph)
    with pytest.raises(rz.ProgrammingError, match=r"a self-model already exists; it is write-once "
                                                  r"\(use supersede_self_model\)"):
        graph.set_self_model(rz.SelfModel("again"))


def test_audit_chain_links_and_replays(mem, graph, memory):
    goal, model = anchors(graph)
    action = graph.add_task(rz.Task("act"), [], goal)
    check = rz.CoInstantiationCheck("act-1", goal, model, True, True, 0, 5)
    ids = [graph.record_check(check, action) for _ in range(3)]
    assert (check.prev_hash, check.this_hash, check.timestamp_micros) == ("", "", 0)
    trail = graph.export_audit_trail()
    assert [c.prev_hash for c in trail] == ["", trail[0].this_hash, trail[1].this_hash]
    assert all(len(c.this_hash) == 64 and c.this_hash == c.this_hash.lower() for c in trail)
    report = graph.verify_chain()
    assert (report.valid, report.total_checks, report.breaches) == (True, 3, [])
    assert repr(report) == "ChainReport(valid=true, total_checks=3, breaches=0)"
    drift = graph.record_check(rz.CoInstantiationCheck("act-2", goal, model, True, True, 9, 5), action)
    assert memory.fetch_one("g", drift).confidence == 0.0 and memory.fetch_one("g", ids[0]).confidence == 1.0
    # A record edited in place: its stored hash is not its record's digest.
    mem.execute(f"UPDATE {TABLE} SET payload = jsonb_set(payload, '{{drift_count}}', '7') WHERE id = $1", [ids[1]])
    report = graph.verify_chain()
    assert not report.valid and report.total_checks == 4
    assert report.breaches == [(ids[1], "this_hash does not match recomputed hash")]
    for bad_goal, text in [(action, f"goal {action} is mutable; co-instantiation anchors must be immutable"),
                           (999999, "goal 999999 not found")]:
        with pytest.raises(rz.ProgrammingError, match=text):
            graph.record_check(rz.CoInstantiationCheck("x", bad_goal, model, True, True, 0, 0), action)
    assert graph.verify_chain().total_checks == 4


TABLE = "memory_atoms_d8_cosine"


def _as_kind(db, table, atom, kind):
    """Changes the stored kind of `atom`, as plain SQL on the memory tables can."""
    db.execute(f"UPDATE {table} SET kind = $1 WHERE id = $2", [kind, atom])


def _stray_version(db, memory, region, table=TABLE):
    """A self-model atom the graph did not write: a fact turned into a version behind the graph's back."""
    stray = memory.remember(region, {"kind": "fact", "text": "rogue", "payload": {"identity": "rogue"},
                                     "immutable": True})
    _as_kind(db, table, stray, "self_model")
    return stray


@pytest.mark.parametrize("kind", ["audit", "self_model", "llm_trace"])
def test_the_graphs_own_kinds_are_refused_to_the_memory_api(memory, kind):
    text = f"kind '{kind}' is reserved for the belief graph's own records"
    with pytest.raises(ValueError, match=f"^{text}$"):
        memory.remember("g", {"kind": kind, "text": "x", "payload": {}})
    with pytest.raises(ValueError, match=text):
        memory.remember_batch("g", [{"kind": "fact", "text": "y"}, {"kind": kind, "text": "x"}])
    assert memory.count("g", kind) == 0 and memory.count("g", "fact") == 0


def _checked_chain(graph):
    goal, model = anchors(graph)
    action = graph.add_task(rz.Task("act"), [], goal)
    ids = [graph.record_check(rz.CoInstantiationCheck(f"act-{i}", goal, model, True, True, 0, 5), action)
           for i in range(3)]
    return goal, action, ids


def _edit(field, value):
    return f"UPDATE {TABLE} SET payload = jsonb_set(payload, '{{{field}}}', '{value}') WHERE id = $1"


MALFORMED = "malformed audit payload: "


@pytest.mark.parametrize("statement, at, reasons", [
    (f"UPDATE {TABLE} SET text_content = 'forged' WHERE id = $1", 1, ["audit atom text does not match its action_id"]),
    (f"UPDATE {TABLE} SET confidence = 0.0 WHERE id = $1", 1, ["audit atom confidence does not match its verdict"]),
    ("DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'derived_from'", 1,
     ["audit atom has no derived_from edge to its action"]),
    ("DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'refines'", 1, ["audit atom has no refines edge to its goal"]),
    (_edit("extra", '"x"'), 1, [MALFORMED + "unexpected member 'extra'"]),
    (_edit("drift_count", "-1"), 1, [MALFORMED + "'drift_count' must be an integer from 0 to 4294967295"]),
    (_edit("drift_count", "4294967296"), 1, [MALFORMED + "'drift_count' must be an integer from 0 to 4294967295"]),
    (_edit("drift_count", '"0"'), 1, [MALFORMED + "'drift_count' must be an integer from 0 to 4294967295"]),
    (_edit("drift_count", "false"), 1, [MALFORMED + "'drift_count' must be an integer from 0 to 4294967295"]),
    (_edit("drift_count", "0.0"), 1, [MALFORMED + "'drift_count' must be an integer from 0 to 4294967295"]),
    (_edit("constraints_satisfied", "1"), 1, [MALFORMED + "'constraints_satisfied' must be a boolean"]),
    (_edit("prev_hash", "5"), 0, [MALFORMED + "'prev_hash' must be a string"]),
    (f"UPDATE {TABLE} SET payload = payload - 'action_id' WHERE id = $1", 1, [MALFORMED + "'action_id' must be a string"]),
    (f"UPDATE {TABLE} SET immutable = 0 WHERE id = $1", 1, ["audit atom is not immutable"]),
])
def test_every_field_of_an_audit_atom_is_checked(mem, graph, statement, at, reasons):
    goal, action, ids = _checked_chain(graph)
    assert graph.verify_chain().valid
    mem.execute(statement, [ids[at]])
    report = graph.verify_chain()
    assert (report.valid, report.total_checks) == (False, 3)
    assert report.breaches == [(ids[at], r) for r in reasons]
    # Later checks still link: a run in the region goes on.
    graph.record_check(rz.CoInstantiationCheck("after", goal, graph.current_self_model_id(), True, True, 0, 5), action)
    assert graph.verify_chain().breaches == [(ids[at], r) for r in reasons]


def test_checks_whose_action_or_goal_is_forgotten_are_not_breaches(graph, memory):
    goal, action, ids = _checked_chain(graph)
    memory.forget("g", [action])
    assert graph.verify_chain().valid


def test_every_handle_sees_the_regions_chain(graph, memory):
    goal, model = anchors(graph)
    action = graph.add_task(rz.Task("act"), [], goal)
    check = rz.CoInstantiationCheck("a", goal, model, True, True, 0, 0)
    graph.record_check(check, action)
    other = rz.BeliefGraph(memory, "g")
    other.record_check(check, action)
    graph.record_check(check, action)
    report = graph.verify_chain()
    assert (report.valid, report.total_checks) == (True, 3)


def test_llm_traces_and_replay(graph):
    assert graph.load_llm_traces() == [] and graph.llm_model_id() is None
    with pytest.raises(rz.ProgrammingError, match="no llm_trace atoms recorded to replay"):
        rz.LLMClient.replay(graph)
    request = {"messages": [{"role": "user", "content": "hi"}]}
    key = _core._llm_request_hash("rec-model", request)
    graph.record_llm_call(key, "rec-model", {"content": "old"})
    graph.record_llm_call(key, "rec-model", {"content": "recorded", "finish_reason": "Stop"}, cost_usd=0.25,
                          prompt={"id": "planner"})
    assert graph.load_llm_traces() == [(key, {"content": "old"}), (key, {"content": "recorded",
                                                                        "finish_reason": "Stop"})]
    assert graph.llm_model_id() == "rec-model"
    client = rz.LLMClient.replay(graph)
    assert (client.model_id, client.replay_misses, client.count_tokens(request["messages"])) == ("rec-model", 0, 0)
    # A request recorded twice is answered as it was, in the order recorded, and again from the first.
    assert [client.complete(request)["content"] for _ in range(3)] == ["old", "recorded", "old"]
    assert client.replay_misses == 0
    other = {"messages": [{"role": "user", "content": "other"}]}
    with pytest.raises(rz.LlmError, match="llm backend error: replay: no recorded response for "
                                          + _core._llm_request_hash("rec-model", other)):
        client.complete(other)
    assert client.replay_misses == 1
    with pytest.raises(TypeError):
        rz.LLMClient.replay(object())


@pytest.mark.parametrize("statement", [
    f"UPDATE {TABLE} SET payload = jsonb_set(payload, '{{response,usage,output_tokens}}', '4000000000') WHERE id = $1",
    f"UPDATE {TABLE} SET payload = jsonb_set(payload, '{{response}}', '7') WHERE id = $1",
    f"UPDATE {TABLE} SET payload = jsonb_set(payload, '{{model_id}}', '\"other\"') WHERE id = $1",
    f"UPDATE {TABLE} SET payload = payload - 'digest' WHERE id = $1",
    f"UPDATE {TABLE} SET text_content = 'ab' WHERE id = $1",
    f"UPDATE {TABLE} SET immutable = 0 WHERE id = $1",
])
def test_an_edited_trace_is_refused(mem, graph, statement):
    response = {"content": "a", "usage": {"input_tokens": 1, "output_tokens": 2}}
    graph.record_llm_call("h1", "m", response, cost_usd=0.25)
    last = graph.record_llm_call("h2", "m", response)
    rz.LLMClient.replay(graph)
    mem.execute(statement, [last])
    tampered = f"malformed llm_trace payload: atom {last} does not match its digest (tampered)"
    for call in (lambda: rz.LLMClient.replay(graph), graph.load_llm_traces):
        with pytest.raises(rz.IntegrityError, match=f"^{re.escape(tampered)}$"):
            call()


def test_task_dag_evidence_and_provenance(graph, memory):
    goal = graph.add_goal(rz.Goal("g"))
    done = graph.add_task(rz.Task("done", status="done"), [], goal)
    failed = graph.add_task(rz.Task("failed", status="failed"), [], goal)
    free = graph.add_task(rz.Task("free"), [], goal)
    after_done = graph.add_task(rz.Task("after done"), [done], goal)
    graph.add_task(rz.Task("after failed"), [failed], goal)
    graph.add_task(rz.Task("after goal"), [goal], goal)
    assert [i for i, _ in graph.next_unblocked_tasks()] == [free, after_done]
    graph.add_evidence(rz.Evidence("answer", "first"), done)
    graph.add_evidence(rz.Evidence("tool", "second"), after_done)
    graph.add_evidence(rz.Evidence("answer", "on the goal"), goal)
    graph.add_reflection(rz.Reflection("note"), done)
    assert graph.evidence_for_goal(goal) == [("answer", "first"), ("tool", "second")]
    assert graph.has_provenance(done, goal) and not graph.has_provenance(goal, done)
    mutable_goal = memory.remember("g", {"kind": "goal", "text": "m", "payload": {"prompt": "m"}})
    task = graph.add_task(rz.Task("t"), [], mutable_goal)
    assert not graph.has_provenance(task, mutable_goal)


def test_self_model_chain_head(mem, graph, memory):
    assert graph.current_self_model_id() is None and graph.current_self_model() is None
    graph.verify_self_model_chain()
    goal, model = anchors(graph)
    assert graph.current_self_model_id() == model
    fresh = rz.BeliefGraph(memory, "g")
    assert (fresh.current_self_model().identity, fresh.current_self_model().goal_ref) == ("helper", goal)
    _stray_version(mem, memory, "g")
    with pytest.raises(rz.IntegrityError, match=r"self-model version chain is not single-headed \(corruption\)"):
        rz.BeliefGraph(memory, "g").verify_self_model_chain()
    # The handle that knew the head judges the chain as the check does.
    with pytest.raises(rz.IntegrityError, match=r"self-model version chain is not single-headed \(corruption\)"):
        graph.current_self_model_id()


# The judgement of each region's self-model chain in a process that opens
# the file afresh: the head, or the error of the head, of a supersede and of
# an agent run; as JSON on standard output.
JUDGE_IN_A_FRESH_PROCESS = """
import json, sys
import rozaradiz as rz

class Model:
    model_id = "scripted"
    def complete(self, request):
        usage = {"input_tokens": 1, "output_tokens": 1, "cost_usd": 0.0}
        if "submit_plan" in [t["name"] for t in request["tools"]]:
            goal = {"prompt": "answer", "acceptance_criteria": [], "constraints": []}
            return {"tool_calls": [{"id": "p", "name": "submit_plan",
                                    "arguments": {"goal": goal, "tasks": [{"description": "answer it"}]}}],
                    "usage": usage}
        return {"content": "42", "usage": usage}

def outcome(call):
    try:
        return call()
    except rz.KestrixError as e:
        return type(e).__name__ + ": " + str(e)

path, regions = sys.argv[1], json.loads(sys.argv[2])
with rz.connect(path, key="s3cret") as db:
    memory = db.memory()
    out = {}
    for region, writes in regions.items():
        memory.attach_existing_region(region, rz.MockEmbedder(8))
        graph = rz.BeliefGraph(memory, region)
        judged = [outcome(graph.current_self_model_id)]
        if writes:
            judged.append(outcome(lambda: graph.supersede_self_model(rz.SelfModel("next"))))
            judged.append(outcome(lambda: rz.Agent(memory, region, Model()).run("q").terminated_by))
        out[region] = judged
    print(json.dumps(out))
"""


def test_every_handle_and_process_judges_a_chain_changed_beside_it_alike(db_path):
    broken = "IntegrityError: self-model version chain is not single-headed (corruption)"

    def outcome(call):
        try:
            return call()
        except rz.KestrixError as e:
            return type(e).__name__ + ": " + str(e)

    db = rz.connect(db_path, key="s3cret")
    memory = db.memory()
    writes = {
        "intact": None,
        "stray": lambda v: _stray_version(db, memory, "stray"),
        "unlinked": lambda v: memory.unlink("unlinked", v[3], v[2], "supersedes"),
        "forgotten": lambda v: memory.forget("forgotten", [v[4]], force=True),
    }
    graphs = {}
    for region, write in writes.items():
        memory.create_region(region, rz.MockEmbedder(8))
        graph = graphs[region] = rz.BeliefGraph(memory, region)
        versions = [graph.set_self_model(rz.SelfModel("v0"))]
        versions += [graph.supersede_self_model(rz.SelfModel(f"v{i}")) for i in range(1, 8)]
        assert graph.current_self_model_id() == versions[-1]
        if write:
            write(versions)
    # The handle that wrote the chain, a new one, and one over a second
    # database handle (the same open database, its own memory engine).
    second = rz.connect(db_path, key="s3cret")
    other = second.memory()
    judged = {}
    for region, graph in graphs.items():
        other.attach_existing_region(region, rz.MockEmbedder(8))
        seen = {outcome(g.current_self_model_id)
                for g in (graph, rz.BeliefGraph(memory, region), rz.BeliefGraph(other, region))}
        assert len(seen) == 1, (region, seen)
        judged[region] = [seen.pop()]
    assert [judged[r][0] == broken for r in writes] == [False, True, True, True]
    for region, write in writes.items():
        if write:
            judged[region].append(outcome(lambda: graphs[region].supersede_self_model(rz.SelfModel("next"))))
            judged[region].append(outcome(lambda: rz.Agent(memory, region, ScriptedModel()).run("q").terminated_by))
            assert judged[region][1:] == [broken, broken], region
    graph = graphs = memory = other = None
    second.close()
    db.close()
    done = subprocess.run([sys.executable, "-c", JUDGE_IN_A_FRESH_PROCESS, db_path,
                           json.dumps({r: bool(w) for r, w in writes.items()})],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(pathlib.Path(rz.__file__).resolve().parents[1])))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == judged


def _damaged(at, detail):
    return lambda v: re.escape(f"self-model version chain is damaged at atom {v[at]}: {detail} (corruption)")


SECOND_HEAD = lambda v: re.escape("self-model version chain is not single-headed (corruption)")  # noqa: E731


@pytest.mark.parametrize("statement, message", [
    ("UPDATE memory_edges SET dst_id = src_id WHERE kind = 'supersedes' AND src_id = {3}",
     _damaged(3, "it supersedes itself")),
    (f"DELETE FROM {TABLE} WHERE id = {{0}}", _damaged(1, "the version it names is gone")),
    (f"UPDATE {TABLE} SET immutable = 0 WHERE id = {{3}}", _damaged(3, "it is mutable")),
    (f"UPDATE {TABLE} SET payload = jsonb_set(payload, '{{{{identity}}}}', '\"evil\"'), text_content = 'evil' "
     "WHERE id = {2}", _damaged(2, "its digest does not match its identity")),
    (f"UPDATE {TABLE} SET text_content = 'evil' WHERE id = {{2}}", _damaged(2, "its text is not its identity")),
    (f"UPDATE {TABLE} SET payload = payload - 'this_hash' - 'prev_hash' WHERE id = {{3}}",
     _damaged(3, "it carries no digest above a version that has one")),
    ("DELETE FROM memory_edges WHERE kind = 'supersedes' AND src_id = {2}", SECOND_HEAD),
    (f"UPDATE {TABLE} SET kind = 'self_model' WHERE id = {{goal}}", SECOND_HEAD),
])
def test_a_damaged_self_model_chain_is_refused(mem, graph, memory, statement, message):
    goal = graph.add_goal(rz.Goal("g"))
    versions = [graph.set_self_model(rz.SelfModel("v0"))]
    versions += [graph.supersede_self_model(rz.SelfModel(f"v{i}")) for i in (1, 2, 3)]
    graph.verify_self_model_chain()
    mem.execute(statement.format(*versions, goal=goal))
    # The check reads the chain afresh (a head known before stands until a memory write, as the README says).
    for handle in (graph, rz.BeliefGraph(memory, "g")):
        with pytest.raises(rz.IntegrityError, match=f"^{message(versions)}$"):
            handle.verify_self_model_chain()


def test_self_model_versions_grow_at_the_head(graph, memory):
    with pytest.raises(rz.ProgrammingError, match="no self-model exists to supersede; call set_self_model first"):
        graph.supersede_self_model(rz.SelfModel("v2"))
    goal, first = anchors(graph)
    other = rz.BeliefGraph(memory, "g")
    assert other.current_self_model_id() == first
    second = graph.supersede_self_model(rz.SelfModel("v2"))
    assert memory.fetch_one("g", second).immutable
    assert graph.current_self_model_id() == second and graph.current_self_model().identity == "v2"
    # A handle that knew the older head sees the newer one and grows the chain there.
    assert other.current_self_model_id() == second and other.current_self_model().identity == "v2"
    third = other.supersede_self_model(rz.SelfModel("v3"))
    assert graph.current_self_model_id() == third
    assert rz.BeliefGraph(memory, "g").current_self_model_id() == third
    graph.verify_self_model_chain()



def test_threads_and_handles_superseding_one_region_keep_one_chain(memory):
    """Each handle's methods let go of the interpreter lock, so the threads write side by side."""
    rz.BeliefGraph(memory, "g").set_self_model(rz.SelfModel("v0"))
    start = threading.Barrier(4)
    written, failed = [], []

    def supersede(n):
        handle = rz.BeliefGraph(memory, "g")
        start.wait()
        for i in range(25):
            try:
                written.append(handle.supersede_self_model(rz.SelfModel(f"v{n}.{i}")))
            except rz.KestrixError as e:
                failed.append(e)
    threads = [threading.Thread(target=supersede, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (failed, len(set(written))) == ([], 100)
    fresh = rz.BeliefGraph(memory, "g")
    fresh.verify_self_model_chain()
    assert fresh.current_self_model_id() == max(written)
    # An agent run on the region builds on that head.
    model = ScriptedModel()
    report = rz.Agent(memory, "g", model, budget=rz.AgentBudget(max_steps=40)).run("q")
    assert report.terminated_by == "success"
    again = rz.BeliefGraph(memory, "g")
    again.verify_self_model_chain()
    assert again.current_self_model().goal_ref == report.goal_id

    # First writes on a fresh region from several threads: one is the first.
    memory.create_region("first", rz.MockEmbedder(8))
    outcomes = []

    def first():
        handle = rz.BeliefGraph(memory, "first")
        start.wait()
        try:
            handle.set_self_model(rz.SelfModel("one"))
            outcomes.append("set")
        except rz.ProgrammingError as e:
            outcomes.append(str(e))
    threads = [threading.Thread(target=first) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == sorted(
        ["set"] + ["a self-model already exists; it is write-once (use supersede_self_model)"] * 3)
    rz.BeliefGraph(memory, "first").verify_self_model_chain()


def _two_handles(path, mode):
    """A database at `path` with region "g" in `mode`, and two Memory handles on it, each with "g" attached."""
    db = rz.connect(path, key="k", region_keys=mode == "encrypted", options=rz.DatabaseOptions(sync_mode="off", **FAST))
    handles = [db.memory(), db.memory()]
    create = handles[0].create_encrypted_region if mode == "encrypted" else handles[0].create_region
    create("g", rz.MockEmbedder(8))
    handles[1].attach_existing_region("g", rz.MockEmbedder(8))
    return db, handles


def _start_writers(writers, work):
    """`writers` threads, each running `work(n)` once all of them and the caller are ready; returns the threads and
    an Event set when the last of them has finished."""
    start = threading.Barrier(writers + 1)
    done = threading.Event()
    left, lock = [writers], threading.Lock()

    def run(n):
        start.wait()
        try:
            work(n)
        finally:
            with lock:
                left[0] -= 1
                if left[0] == 0:
                    done.set()
    threads = [threading.Thread(target=run, args=(n,)) for n in range(writers)]
    for t in threads:
        t.start()
    start.wait()
    return threads, done


@pytest.mark.parametrize("mode", ["plaintext", "encrypted"])
@pytest.mark.parametrize("writers", [1, 4, 8])
def test_readers_and_runs_beside_superseding_threads_never_see_a_broken_chain(tmp_path, mode, writers):
    """Fresh BeliefGraphs judge the chain, and agent runs build on it, while `writers` threads supersede it over
    two Memory handles: it is sound in every committed state, so no read may call it corrupt."""
    db, handles = _two_handles(str(tmp_path / "c.kdb"), mode)
    rz.BeliefGraph(handles[0], "g").set_self_model(rz.SelfModel("v0"))
    # A goal of more tasks than the runs below do, planned by a run its step cap stops: every later run resumes it
    # and finds the head beside the writers, as the handles do.
    stopped = rz.Agent(handles[0], "g", ScriptedModel(tasks=40), budget=rz.AgentBudget(max_steps=1)).run("q")
    assert stopped.terminated_by == "budget_exceeded"
    failed = []

    def supersede(n):
        handle = rz.BeliefGraph(handles[n % 2], "g")
        try:
            for i in range(400 // writers):
                handle.supersede_self_model(rz.SelfModel(f"v{n}.{i}"))
        except rz.KestrixError as e:
            failed.append(e)
    threads, done = _start_writers(writers, supersede)
    corrupt, reads, runs = [], 0, 0
    while not done.is_set():
        for call in (lambda: rz.BeliefGraph(handles[reads % 2], "g").verify_self_model_chain(),
                     lambda: rz.BeliefGraph(handles[reads % 2], "g").current_self_model_id()):
            try:
                call()
            except rz.IntegrityError as e:
                corrupt.append(str(e))
        reads += 1
        if reads % 3 == 1 and runs < 30:
            try:
                run = rz.Agent(handles[runs % 2], "g", ScriptedModel(), budget=rz.AgentBudget(max_steps=2)).run("q")
                assert run.terminated_by == "budget_exceeded" and run.goal_id == stopped.goal_id
            except rz.IntegrityError as e:
                corrupt.append(f"run: {e}")
            runs += 1
    for t in threads:
        t.join()
    runs_failed = sum(c.startswith("run: ") for c in corrupt)
    assert failed == []
    assert corrupt == [], f"{len(corrupt) - runs_failed} of {2 * reads} reads and {runs_failed} of {runs} runs"
    # A real second head is still refused, by a fresh handle and by a run.
    _stray_version(db, handles[0], "g", TABLE + ("_enc" if mode == "encrypted" else ""))
    for call in (rz.BeliefGraph(handles[1], "g").verify_self_model_chain,
                 rz.BeliefGraph(handles[1], "g").current_self_model_id,
                 lambda: rz.Agent(handles[0], "g", ScriptedModel()).run("q")):
        with pytest.raises(rz.IntegrityError, match=r"^self-model version chain is not single-headed \(corruption\)$"):
            call()
    db.close()


@pytest.mark.parametrize("mode", ["plaintext", "encrypted"])
@pytest.mark.parametrize("writers", [1, 4, 8])
def test_unblocked_tasks_beside_status_writers_are_those_of_one_committed_state(tmp_path, mode, writers):
    """`writers` threads each mark a chain of dependent tasks done in order, one commit at a time (so the commits
    have one order, `history`), while the listing is read beside them: each answer must be the unblocked tasks of
    a state committed while it was read, so at most one task of a chain, the first one not done."""
    db, handles = _two_handles(str(tmp_path / "u.kdb"), mode)
    graph = rz.BeliefGraph(handles[0], "g")
    goal = graph.add_goal(rz.Goal("chains"))
    chains = []
    for c in range(writers):
        chain = []
        for i in range(240 // writers):
            chain.append(graph.add_task(rz.Task(f"{c}.{i}"), chain[-1:], goal))
        chains.append(chain)
    history, order = [], threading.Lock()

    def mark(n):
        handle = rz.BeliefGraph(handles[n % 2], "g")
        for task in chains[n]:
            with order:
                handle.set_task_status(task, "done")
                history.append(task)
    threads, done = _start_writers(writers, mark)
    reads = []
    reader = rz.BeliefGraph(handles[0], "g")
    while not done.is_set():
        before = len(history)
        listed = [i for i, _ in reader.next_unblocked_tasks()]
        reads.append((before, len(history), listed))
    for t in threads:
        t.join()

    def unblocked(k):
        """The answer in the state after the first `k` commits."""
        finished = set(history[:k])
        return [next(t for t in chain if t not in finished) for chain in chains if chain[-1] not in finished]
    # A commit may have landed before its place in `history` was taken: the state can be one further.
    mixed = [(before, after, listed) for before, after, listed in reads
             if not any(listed == sorted(unblocked(k)) for k in range(before, min(after + 1, len(history)) + 1))]
    assert mixed == [], f"{len(mixed)} of {len(reads)} reads; the first (commits before, after, listed): {mixed[0]}"
    assert reader.next_unblocked_tasks() == []
    db.close()


class ScriptedModel:
    """Plans `tasks` tasks (one by default), answers each and accepts."""

    model_id = "scripted"

    def __init__(self, tasks=1):
        self.tasks = [{"description": f"answer {n}"} for n in range(tasks)]

    def complete(self, request):
        names = [t["name"] for t in request["tools"]]
        usage = {"input_tokens": 1, "output_tokens": 1, "cost_usd": 0.0}
        if "submit_plan" in names:
            goal = {"prompt": "answer", "acceptance_criteria": [], "constraints": []}
            return {"tool_calls": [{"id": "p", "name": "submit_plan",
                                    "arguments": {"goal": goal, "tasks": self.tasks}}],
                    "usage": usage}
        return {"content": "42", "usage": usage}


REFUSED = "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)"


def _with_audit(graph):
    goal, model = anchors(graph)
    action = graph.add_task(rz.Task("a"), [], goal)
    graph.record_check(rz.CoInstantiationCheck("act", goal, model, True, True, 0, 5), action)


@pytest.mark.parametrize("setup, refused", [
    (_with_audit, True),
    (lambda graph: graph.set_self_model(rz.SelfModel("helper")), True),
    (lambda graph: graph.add_task(rz.Task("a"), [], graph.add_goal(rz.Goal("g"))), False),
])
def test_evict_guarded_keeps_the_chains_unless_forced(graph, memory, setup, refused):
    setup(graph)
    kinds = ["goal", "task", "self_model", "audit"]
    before = [memory.count("g", kind) for kind in kinds]
    assert graph.evict_guarded(rz.EvictionPolicy.lru(0.5)) <= before[1]  # only the mutable task can go
    assert [memory.count("g", kind) for kind in kinds][2:] == before[2:]
    if refused:
        with pytest.raises(rz.ProgrammingError, match=f"^{re.escape(REFUSED)}$"):
            graph.evict_guarded(rz.EvictionPolicy.purge_region())
        assert [memory.count("g", kind) for kind in kinds][2:] == before[2:]
        assert graph.evict_guarded(rz.EvictionPolicy.purge_region(), force=True) > 0
    else:
        assert graph.evict_guarded(rz.EvictionPolicy.purge_region()) > 0
    assert [memory.count("g", kind) for kind in kinds] == [0, 0, 0, 0]
    with pytest.raises(TypeError) as caught:
        graph.evict_guarded(rz.TraceEvictionPolicy.keep_last_n(1))
    assert caught.value.__notes__ == ["while processing 'policy'"]


@pytest.mark.parametrize("policy, costs, kept", [
    (rz.TraceEvictionPolicy.keep_last_n(2), [0.1] * 5, [3, 4]),
    (rz.TraceEvictionPolicy.keep_last_n(9), [0.1] * 3, [0, 1, 2]),
    (rz.TraceEvictionPolicy.keep_last_n(0), [0.1] * 2, []),
    (rz.TraceEvictionPolicy.by_total_cost(0.0), [0.5, 0.0, 0.0], [1, 2]),
    (rz.TraceEvictionPolicy.by_total_cost(1.0), [0.5, None, 0.5, 0.5], [1, 2, 3]),
    (rz.TraceEvictionPolicy.by_age(2**63 - 1), [0.1] * 3, [0, 1, 2]),
])
def test_evict_traces_by_policy_touches_only_traces(graph, memory, policy, costs, kept):
    goal, model = anchors(graph)
    traces = [graph.record_llm_call(f"h{i}", "m", {"content": i}, cost_usd=c) for i, c in enumerate(costs)]
    assert graph.evict_traces(policy) == len(costs) - len(kept)
    live = memory.fetch_by_ids("g", traces)
    assert [i for i, atom in enumerate(live) if atom is not None] == kept
    assert memory.count("g", "goal") == 1 and memory.count("g", "self_model") == 1


def test_evict_traces_without_traces_and_with_a_wrong_policy(graph):
    anchors(graph)
    assert graph.evict_traces(rz.TraceEvictionPolicy.keep_last_n(0)) == 0
    with pytest.raises(TypeError) as caught:
        graph.evict_traces(rz.EvictionPolicy.purge_region())
    assert caught.value.__notes__ == ["while processing 'policy'"]


def test_an_encrypted_atoms_kind_and_flag_are_bound_to_its_seal(tmp_path):
    db = rz.connect(str(tmp_path / "e.kdb"), key="k", create=True, region_keys=True,
                    options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_encrypted_region("g", rz.MockEmbedder(8))
    graph = rz.BeliefGraph(memory, "g")
    goal, action, ids = _checked_chain(graph)
    evidence = memory.remember("g", {"kind": "evidence", "text": "seen"})
    assert graph.verify_chain().valid
    table = TABLE + "_enc"
    _as_kind(db, table, evidence, "fact")
    _as_kind(db, table, ids[1], "fact")
    # An edited kind is not sealed again as if genuine.
    with pytest.raises(rz.IntegrityError):
        memory.update_atom_payload("g", evidence, {"n": 1})
    db.execute(f"UPDATE {table} SET immutable = 0 WHERE id = $1", [ids[0]])
    assert [v.verdict for v in memory.verify("g", [evidence, ids[0], ids[1], ids[2], goal])] == [
        "tampered", "tampered", "tampered", "authentic", "authentic"]
    # A flipped byte of a sealed record is a breach of the report, not an error of the call.
    blob = bytearray(db.query(f"SELECT sealed FROM {table} WHERE id = $1", [ids[2]]).rows[0][0])
    blob[20] ^= 1
    db.execute(f"UPDATE {table} SET sealed = $1 WHERE id = $2", [bytes(blob), ids[2]])
    report = graph.verify_chain()
    assert not report.valid
    assert (ids[0], "audit atom is not immutable") in report.breaches
    assert (ids[2], "audit atom could not be authenticated") in report.breaches
    db.close()


@pytest.mark.parametrize("cut", ["sql", "forget", "older copy"])
def test_a_chain_cut_back_from_its_verified_head_is_reported(tmp_path, cut):
    path = tmp_path / "h.kdb"

    class Opened:
        """The database at `path` with region "g" attached, and its graph."""

        def __init__(self, create=False):
            self.db = rz.connect(str(path), key="k", create=create, options=rz.DatabaseOptions(**FAST))
            self.memory = self.db.memory()
            if create:
                self.memory.create_region("g", rz.MockEmbedder(8))
            else:
                self.memory.attach_existing_region("g", rz.MockEmbedder(8))
            self.graph = rz.BeliefGraph(self.memory, "g")

        def close(self):
            self.graph = self.memory = None
            self.db.close()

    def check(opened, name):
        g = opened.graph
        return g.record_check(rz.CoInstantiationCheck(name, goal, g.current_self_model_id(), True, True, 0, 5), action)

    opened = Opened(create=True)
    goal, action, ids = _checked_chain(opened.graph)
    assert opened.graph.verify_chain().valid
    opened.close()
    older = path.read_bytes()
    opened = Opened()
    ids.append(check(opened, "act-3"))
    assert opened.graph.verify_chain().valid
    if cut == "sql":
        opened.db.execute(f"DELETE FROM {TABLE} WHERE id = $1", [ids[-1]])
    elif cut == "forget":
        opened.memory.forget("g", [ids[-1]], force=True)
    else:
        opened.close()
        path.write_bytes(older)
        opened = Opened()
    assert opened.graph.verify_chain().breaches == [(ids[-1], "the audit chain's recorded head (4 checks) is gone")]
    # Every later check says so, in this process and after a reopen; after an older copy the next check may take
    # the lost head's id, and then it is that atom that does not carry the recorded hash.
    check(opened, "act-4")
    later = opened.graph.verify_chain().breaches
    assert later in ([(ids[-1], "the audit chain's recorded head (4 checks) is gone")],
                     [(ids[-1], "the audit chain's recorded head no longer carries the hash it was recorded with")])
    opened.close()
    opened = Opened()
    assert opened.graph.verify_chain().breaches == later
    opened.close()


def test_a_cost_that_is_no_spend_is_refused_before_anything_changes(graph, memory):
    # A NaN or negative cap would give every trace up; such a recorded cost would skew what a cap keeps.
    anchors(graph)
    kept = graph.record_llm_call("h", "m", {"content": "kept"}, cost_usd=0.5)
    for bad in [math.nan, math.inf, -math.inf, -1.0]:
        with pytest.raises(rz.DataError, match="^trace cost cap must be finite and not negative$"):
            graph.evict_traces(rz.TraceEvictionPolicy.by_total_cost(bad))
        with pytest.raises(rz.DataError, match="^trace cost must be finite and not negative$"):
            graph.record_llm_call("h", "m", {"content": "refused"}, cost_usd=bad)
    assert [atom.id for atom in memory.fetch("g", "llm_trace")] == [kept]
    graph.record_llm_call("h", "m", {"content": "free"}, cost_usd=-0.0)
    assert graph.evict_traces(rz.TraceEvictionPolicy.by_total_cost(0.0)) == 1
