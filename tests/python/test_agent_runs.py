"""Agent runs as a user meets them: a failing model, Ctrl-C, a region run again, the wall-time cap, a tool the
model made up, and the recovery record of a run whose traces could not be stored."""
import http.server
import json
import os
import random
import signal
import threading
import time

import pytest

import rozaradiz as rz
from rozaradiz import _core

USAGE = {"input_tokens": 5, "output_tokens": 5, "cost_usd": 0.0}


def plan_reply(tasks, goal=None):
    goal = goal or {"prompt": "answer", "acceptance_criteria": [], "constraints": []}
    return {"tool_calls": [{"id": "p", "name": "submit_plan", "arguments": {"goal": goal, "tasks": tasks}}],
            "usage": USAGE}


def kind_of(request):
    names = [t["name"] for t in request["tools"]]
    if "submit_plan" in names:
        return "plan"
    if "verdict" in names:
        return "verdict"
    return "reflect" if request["messages"][-1]["content"].startswith("Situation: ") else "execute"


class Model:
    """Answers each kind of request from a list of replies (the last one repeats), recording every request."""

    model_id = "scripted"

    def __init__(self, plan=None, execute=None, verdict=None):
        self.replies = {
            "plan": list(plan or [plan_reply([{"description": "answer it"}])]),
            "execute": list(execute or [{"content": "42", "usage": USAGE}]),
            "reflect": [{"content": "adapt", "usage": USAGE}],
            "verdict": list(verdict or [{"tool_calls": [{"id": "v", "name": "verdict",
                                                         "arguments": {"satisfied": True}}], "usage": USAGE}]),
        }
        self.requests = []

    def asked(self, kind):
        return [r for r in self.requests if kind_of(r) == kind]

    def complete(self, request):
        self.requests.append(request)
        replies = self.replies[kind_of(request)]
        reply = replies.pop(0) if len(replies) > 1 else replies[0]
        return reply(request) if callable(reply) else reply


class PyTool:
    description = "a tool"
    input_schema = {"type": "object"}

    def __init__(self, name, call):
        self.name, self._call = name, call

    def call(self, arguments):
        return self._call(arguments)


@pytest.fixture
def memory(mem):
    memory = mem.memory()
    memory.create_region("a", rz.MockEmbedder(8))
    return memory


def agent(memory, model, tools=(), budget=None, config=None, region="a"):
    registry = rz.ToolRegistry()
    for tool in tools:
        registry.register(tool)
    return rz.Agent(memory, region, model, tools=registry, budget=budget or rz.AgentBudget(max_steps=40),
                    config=config)


class FakeOpenAi:
    """A chat-completions server on loopback; `answer(body)` gives (status, reply dict or raw bytes) for each
    request."""

    def __init__(self, answer):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["content-length"])))
                status, reply = answer(body)
                data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
                try:
                    self.send_response(status)
                    self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up waiting

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        outer.url = f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def openai(monkeypatch):
    """Opens a fake server and a built-in openai client that talks to it."""
    servers = []
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")

    def make(answer, model="gpt-test"):
        server = FakeOpenAi(answer)
        servers.append(server)
        monkeypatch.setenv("OPENAI_BASE_URL", server.url)
        return rz.LLMClient.provider("openai", model)
    yield make
    for server in servers:
        server.close()


def chat_reply(content="", tool_calls=()):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = [{"id": i, "type": "function",
                                  "function": {"name": name, "arguments": json.dumps(args)}}
                                 for i, name, args in tool_calls]
    return {"choices": [{"message": message, "finish_reason": "tool_calls" if tool_calls else "stop"}],
            "usage": {"prompt_tokens": 3, "completion_tokens": 3, "total_tokens": 6}}


PLAN_CALL = ("p", "submit_plan", {"goal": {"prompt": "g"}, "tasks": [{"description": "t"}]})


def test_a_failed_model_call_raises_llm_error_after_its_trace_is_stored(memory, openai):
    class Returns:
        model_id = "py"

        def __init__(self, value):
            self.value = value

        def complete(self, request):
            if isinstance(self.value, Exception):
                raise self.value
            return self.value

    cases = [
        (Returns(RuntimeError("boom")), r"^llm backend error: RuntimeError: boom$"),
        (Returns([1, 2]), r"^llm backend error: ValueError: complete\(\) result \(str or dict\) must be a dict$"),
        (Returns(5), r"^llm backend error: ValueError: complete\(\) result \(str or dict\) must be a dict$"),
        (Returns({"content": 5}), r"^llm backend error: TypeError: "),
        (openai(lambda body: (401, {"error": {"message": "bad key"}})), r"^llm http 401: .*bad key"),
        (openai(lambda body: (429, {"error": {"message": "slow down"}})), r"^llm http 429: .*slow down"),
        (openai(lambda body: (500, {"error": {"message": "oops"}})), r"^llm http 500: .*oops"),
    ]
    for n, (client, message) in enumerate(cases):
        region = f"r{n}"
        memory.create_region(region, rz.MockEmbedder(8))
        with pytest.raises(rz.LlmError, match=message):
            agent(memory, client, region=region).run("q")
        # The call that failed is on record.
        assert len(memory.fetch(region, kind="llm_trace")) == 1, message
    # A replay asked what was never recorded.
    assert agent(memory, Model()).run("recorded").terminated_by == "success"
    replayed = rz.LLMClient.replay(rz.BeliefGraph(memory, "a"))
    memory.create_region("z", rz.MockEmbedder(8))
    with pytest.raises(rz.LlmError, match="^llm "):
        agent(memory, replayed, region="z").run("never asked")
    assert replayed.replay_misses == 1
    # A call that succeeds without token counts is still a usage stop.
    report = agent(memory, rz.LLMClient.mock()).run("q")
    assert report.terminated_by == "token_usage_unavailable"


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_keyboard_interrupt_and_system_exit_leave_every_callback(memory, raised):
    calls = []

    def boom(*args):
        calls.append(1)
        raise raised("stop")

    class Verifier:
        def verify(self, check):
            return boom()

    class Proposer:
        def propose(self, ctx, llm):
            return boom()

    class Checker:
        checker_id, checker_version = "c", "1"

        def verify(self, check):
            return True

    tool_turn = {"tool_calls": [{"id": "c", "name": "poke", "arguments": {}}], "usage": USAGE}
    constrained = plan_reply([{"description": "t"}], {"prompt": "g", "constraints": ["be careful"]})
    verifier_config = rz.AgentConfig()
    verifier_config.set_verifier(Verifier())
    cases = [
        ("complete", Model(plan=[lambda r: boom()]), [], None),
        ("tool", Model(execute=[tool_turn]), [PyTool("poke", boom)], None),
        ("verifier", Model(plan=[constrained], execute=[tool_turn]), [PyTool("poke", lambda a: "ok")],
         verifier_config),
    ]
    for where, model, tools, config in cases:
        calls.clear()
        memory.create_region(where, rz.MockEmbedder(8))
        with pytest.raises(raised):
            agent(memory, model, tools, config=config, region=where).run("q")
        assert calls == [1], where
    config = rz.AgentConfig()
    config.set_proposal_operator(Proposer())
    config.set_verifier(Checker())
    calls.clear()
    with pytest.raises(raised):
        agent(memory, Model(), config=config).run_discovery(rz.DiscoveryGoal(rz.Goal("find"), max_idle_rounds=5))
    assert calls == [1]

    # Embedders and rerankers, called by the memory engine in and out of a run.
    class Embedder:
        dim, metric, model_id = 8, "cosine", "raising"

        def embed_with_cancel(self, texts, cancel_token):
            return boom()

    class Reranker:
        model_id = "raising"

        def rerank_with_cancel(self, query, passages, cancel_token):
            return boom()
    memory.create_region("embedder", Embedder())
    memory.remember("a", {"kind": "fact", "text": "apple"})
    memory.set_reranker(Reranker())
    cases = [
        ("remember", lambda: memory.remember("embedder", {"kind": "fact", "text": "x"})),
        ("recall", lambda: memory.recall("a", text="apple")),
        ("run", lambda: agent(memory, Model(), region="embedder").run("q")),
    ]
    for where, call in cases:
        calls.clear()
        with pytest.raises(raised):
            call()
        assert calls == [1], where
    memory.clear_reranker()


@pytest.fixture
def python_sigint():
    """Python's own SIGINT handler for the test, which sends itself SIGINT: a
    process started with SIGINT ignored (a background job of a script)
    keeps the ignore, and the signal would do nothing. What was there
    before is back afterwards."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.usefixtures("python_sigint")
def test_ctrl_c_stops_a_run_waiting_on_a_built_in_client(mem, openai):
    memory = mem.memory()
    memory.create_region("a", rz.MockEmbedder(8))
    release = threading.Event()

    def hang(body):
        # Ctrl-C while the run waits for this answer: nothing answers until the test is over.
        os.kill(os.getpid(), signal.SIGINT)
        release.wait(60)
        return 500, {"error": {"message": "too late"}}
    try:
        with pytest.raises(KeyboardInterrupt):
            agent(memory, openai(hang)).run("q")
    finally:
        release.set()

    # Ctrl-C arriving with the answer: the run stops at its next check, after the call is on record.
    memory.create_region("b", rz.MockEmbedder(8))

    def plan_then_interrupt(body):
        os.kill(os.getpid(), signal.SIGINT)
        return 200, chat_reply(tool_calls=[PLAN_CALL])
    with pytest.raises(KeyboardInterrupt):
        agent(memory, openai(plan_then_interrupt), region="b").run("q")
    assert len(memory.fetch("b", kind="llm_trace")) == 1


class Finalized:
    """Runs Python code when released: where a signal pending at that moment would be taken."""

    def __del__(self):
        pass


def interrupted_complete(client, server_saw, delay=0.0, before=lambda: None):
    """Sends SIGINT `delay` s after the server saw the call (after `before`); the call must raise
    KeyboardInterrupt, never end at its time-out."""
    def interrupt():
        if server_saw.wait(60):
            if delay:
                threading.Event().wait(delay)
            before()
            os.kill(os.getpid(), signal.SIGINT)
    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            client.complete({"messages": [{"role": "user", "content": "hi"}]})
    finally:
        sender.join()


@pytest.fixture
def hanging(openai, monkeypatch):
    """A client whose server never answers (a lost Ctrl-C ends the call at a 30 s time-out instead); each call
    sets `saw` and waits for the test to let it go."""
    monkeypatch.setenv("KESTRIX_AI_LLM_TIMEOUT_SECS", "30")
    state = {"saw": threading.Event(), "release": threading.Event()}

    def hang(body):
        state["saw"].set()
        state["release"].wait(60)
        return 500, {"error": {"message": "too late"}}
    state["client"] = openai(hang)
    yield state
    state["release"].set()


def queue_a_release():
    _core._drop_on_engine_thread(Finalized())


@pytest.mark.usefixtures("python_sigint")
@pytest.mark.parametrize("before", [lambda: None, queue_a_release], ids=["nothing queued", "a release queued"])
def test_ctrl_c_ends_a_direct_complete(hanging, before):
    # A reference an engine thread gave up is released when a thread next takes the lock: its finalizer must
    # not run before the wait's own look at the signals, or it takes the Ctrl-C as an ignored exception.
    interrupted_complete(hanging["client"], hanging["saw"], before=before)


@pytest.mark.usefixtures("python_sigint")
def test_ctrl_c_at_random_moments_ends_each_waiting_complete(memory, hanging, openai):
    """ROZ_SIGINT_TRIALS SIGINTs (default 10) at random moments of a waiting complete, after wall-capped runs in
    the same process; the seed is ROZ_SIGINT_SEED (printed)."""
    for n in range(4):
        memory.create_region(f"capped{n}", rz.MockEmbedder(8))
        report = agent(memory, hanging["client"], budget=rz.AgentBudget(max_wall_secs=1), region=f"capped{n}").run("q")
        assert report.budget_exceeded == "wall"
    seed = int(os.environ.get("ROZ_SIGINT_SEED", random.randrange(1 << 30)))
    print(f"ROZ_SIGINT_SEED={seed}")
    moments = random.Random(seed)
    for trial in range(int(os.environ.get("ROZ_SIGINT_TRIALS", "10"))):
        hanging["release"].set()
        hanging["saw"], hanging["release"] = threading.Event(), threading.Event()
        delay = moments.uniform(0.0, 1.0)
        drop = moments.random() < 0.5
        interrupted_complete(hanging["client"], hanging["saw"], delay, queue_a_release if drop else lambda: None)


def test_a_region_is_usable_by_the_next_run(memory):
    # Run 1 stores a goal but no task (its tasks do not decode); run 2 plans a goal of its own.
    bad = Model(plan=[plan_reply("not a list")])
    assert agent(memory, bad).run("q").terminated_by == "incomplete"
    second = agent(memory, Model()).run("q")
    assert (second.terminated_by, second.final_answer) == ("success", "42")

    # A run stopped with tasks unfinished is resumed by the next one, under the stored goal.
    memory.create_region("b", rz.MockEmbedder(8))
    two = Model(plan=[plan_reply([{"description": "one"}, {"description": "two", "deps": [0]}])])
    stopped = agent(memory, two, budget=rz.AgentBudget(max_steps=2), region="b").run("q")
    assert (stopped.terminated_by, stopped.budget_exceeded) == ("budget_exceeded", "steps")
    resumed_model = Model()
    resumed = agent(memory, resumed_model, region="b").run("q")
    assert (resumed.terminated_by, resumed.goal_id, resumed.tasks_done) == ("success", stopped.goal_id, 2)
    assert resumed_model.asked("plan") == []

    # A finished region plans the next goal, with a new version of its self-model.
    graph = rz.BeliefGraph(memory, "b")
    first_head = graph.current_self_model_id()
    third = agent(memory, Model(plan=[plan_reply([{"description": "three"}])]), region="b").run("again")
    assert third.terminated_by == "success" and third.goal_id not in (None, stopped.goal_id)
    # The handle made before the run sees the version the run wrote.
    assert third.tasks_done == 1 and graph.current_self_model_id() != first_head
    assert graph.get_goal_status(stopped.goal_id) == "achieved" and graph.verify_chain().valid


def test_runs_that_recall_their_own_region_stay_bounded(db_path):
    # Each run recalls the region's evidence and keeps what it saw as evidence again. Kept whole, each
    # observation held the last one escaped a level deeper: 4x larger a run, out of memory by the tenth.
    db = rz.connect(db_path, key="s3cret", options=rz.DatabaseOptions(argon2_profile="iot"))
    memory = db.memory()
    memory.create_region("w", rz.MockEmbedder(64))
    memory.remember("w", {"kind": "fact", "text": "cats sleep on mats"})
    recall = {"tool_calls": [{"id": "r", "name": "mem_recall", "arguments": {"query": "cats", "k": 3}}],
              "usage": USAGE}

    def execute(request):
        return {"content": "on mats", "usage": USAGE} if request["messages"][-1]["role"] == "tool" else recall
    cap = 16384 + len("... (99999999 bytes)")
    for run in range(12):
        registry = rz.ToolRegistry()
        registry.add_mem_recall(memory, "w")
        model = Model(execute=[execute])
        report = rz.Agent(memory, "w", model, tools=registry, budget=rz.AgentBudget(max_steps=40)).run("cats?")
        assert (report.terminated_by, report.final_answer) == ("success", "on mats")
        evidence = memory.fetch("w", "evidence", limit=1000)
        largest = max(len(atom.text.encode()) for atom in evidence)
        assert largest <= cap, f"run {run + 1}: evidence of {largest} bytes"
        # The model saw the whole result; the evidence keeps its start and says how long it was.
        [seen] = [m["content"] for m in model.asked("execute")[-1]["messages"] if m["role"] == "tool"]
        kept = [atom.text for atom in evidence if atom.payload["source"] == "mem_recall"][-1]
        assert kept == seen or (kept.startswith(seen[:16000]) and kept.endswith(f"... ({len(seen.encode())} bytes)"))
    db.close()
    assert os.path.getsize(db_path) < 4 * 2**20


def test_tasks_left_under_an_achieved_goal_are_not_taken_over(memory):
    class Accepts:
        checker_id, checker_version = "always", "1"

        def verify(self, check):
            return True
    config = rz.AgentConfig()
    config.set_verifier(Accepts())
    two = Model(plan=[plan_reply([{"description": "one"}, {"description": "two"}],
                                 {"prompt": "g", "acceptance_criteria": ["done"]})])
    first = agent(memory, two, config=config).run("q")
    assert (first.terminated_by, first.tasks_done) == ("success", 1)
    # The next run plans its own goal and works only on its own task.
    model = Model(plan=[plan_reply([{"description": "three"}])])
    second = agent(memory, model).run("next")
    # Its report counts its goal's done tasks, not those of the region.
    assert (second.terminated_by, second.tasks_done, len(model.asked("plan"))) == ("success", 1, 1)
    [executed] = model.asked("execute")
    assert executed["messages"][1]["content"].endswith("Current subtask: three")
    assert {t.description: t.status for _, t in rz.BeliefGraph(memory, "a").tasks()} == {
        "one": "done", "two": "pending", "three": "done"}


def test_the_wall_cap_holds_between_tool_calls(memory):
    calls = []
    start = time.monotonic()

    def slow(arguments):
        calls.append(1)
        # This call outlasts the one-second cap by itself.
        while time.monotonic() < start + 1.2:
            time.sleep(0.05)
        return "done"
    turn = {"tool_calls": [{"id": str(i), "name": "slow", "arguments": {}} for i in range(3)], "usage": USAGE}
    report = agent(memory, Model(execute=[turn]), [PyTool("slow", slow)],
                   budget=rz.AgentBudget(max_wall_secs=1)).run("q")
    assert (report.terminated_by, report.budget_exceeded, len(calls)) == ("budget_exceeded", "wall", 1)


def test_the_wall_cap_ends_a_running_command(memory, tmp_path):
    # Left alone the command would outlast any test: only the cap can end the call.
    script = "echo $$ > pid; exec sleep 100000"
    turn = {"tool_calls": [{"id": "c", "name": "run_command", "arguments": {"program": "sh", "args": ["-c", script]}}],
            "usage": USAGE}
    registry = rz.ToolRegistry()
    registry.add_run_command(["sh"], str(tmp_path), 10 ** 12)
    report = rz.Agent(memory, "a", Model(execute=[turn]), tools=registry,
                      budget=rz.AgentBudget(max_wall_secs=1)).run("q")
    assert (report.terminated_by, report.budget_exceeded) == ("budget_exceeded", "wall")
    # The command was killed and reaped before the run returned.
    with pytest.raises(ProcessLookupError):
        os.kill(int((tmp_path / "pid").read_text()), 0)


def test_the_wall_cap_cuts_a_model_call_in_flight(memory, openai):
    release = threading.Event()
    answered = threading.Semaphore(0)
    released = []

    def hang(body):
        # True only when the run gave up before this server would answer.
        released.append(release.wait(60))
        answered.release()
        return 500, {"error": {"message": "too late"}}

    class Slow:
        """A Python model whose first answer comes after the cap: checked the moment it returns."""

        model_id = "slow"

        def complete(self, request):
            threading.Event().wait(1.2)
            return plan_reply([{"description": "t"}])
    class Checker:
        checker_id, checker_version = "c", "1"

        def verify(self, check):
            return True
    searching = rz.AgentConfig()
    searching.set_proposal_operator(rz.LlmProposer(plain_json=True))
    searching.set_verifier(Checker())
    cases = [("hanging server", openai(hang), None), ("slow Python model", Slow(), None),
             ("search on a hanging server", openai(hang, "gpt-5"), searching)]
    try:
        for n, (name, client, config) in enumerate(cases):
            region = f"wall{n}"
            memory.create_region(region, rz.MockEmbedder(8))
            capped = agent(memory, client, budget=rz.AgentBudget(max_wall_secs=1), config=config, region=region)
            if config is None:
                report = capped.run("q")
                assert (report.terminated_by, report.budget_exceeded) == ("budget_exceeded", "wall"), name
            else:
                report = capped.run_discovery(rz.DiscoveryGoal(rz.Goal("find")))
                assert report.terminated_by == "budget_exceeded", name
            [trace] = rz.BeliefGraph(memory, region).load_llm_traces()
            if client is not cases[1][1]:
                assert trace[1]["error"] == {"kind": "transport", "message":
                                             "the request was cut off at the run's wall-time cap"}, name
                assert trace[1]["pre_dispatch"] is False and trace[1]["usage"] is None, name
    finally:
        release.set()
    assert answered.acquire(timeout=60) and answered.acquire(timeout=60) and released == [True, True]


def test_an_unknown_tool_and_a_raising_verifier_are_told_and_kept(memory):
    model = Model(execute=[{"tool_calls": [{"id": "c1", "name": "nope", "arguments": {}}], "usage": USAGE},
                           {"content": "done", "usage": USAGE}])
    config = rz.AgentConfig()
    config.max_replans = 1
    report = agent(memory, model, config=config).run("q")
    assert report.terminated_by == "success"
    # The model's next turn on the task carries the error as the answer to its call.
    retry = model.asked("execute")[1]["messages"]
    assert retry[-1] == {"role": "tool", "call_id": "c1", "content": "tool error: unknown tool: nope",
                         "is_error": True}
    assert retry[-2]["role"] == "assistant" and retry[-2]["tool_calls"][0]["name"] == "nope"
    audits = [a.payload for a in memory.fetch("a", kind="audit")]
    assert [(p["verdict"], p.get("reason")) for p in audits] == [("violation", "unknown tool: nope"), ("pass", None),
                                                                 ("pass", None)]
    trail = rz.BeliefGraph(memory, "a").export_audit_trail()
    assert [c.reason for c in trail] == ["unknown tool: nope", "", ""]

    class Raising:
        def verify(self, check):
            raise RuntimeError("cannot judge")
    config = rz.AgentConfig()
    config.max_replans = 0
    config.set_verifier(Raising())
    memory.create_region("b", rz.MockEmbedder(8))
    constrained = plan_reply([{"description": "t"}], {"prompt": "g", "constraints": ["be careful"]})
    model = Model(plan=[constrained], execute=[{"tool_calls": [{"id": "c", "name": "poke", "arguments": {}}],
                                                "usage": USAGE}])
    report = agent(memory, model, [PyTool("poke", lambda a: "ok")], config=config, region="b").run("q")
    assert report.terminated_by == "incomplete"
    [(_, task)] = rz.BeliefGraph(memory, "b").tasks()
    assert (task.status, task.last_error) == (
        "failed", "constraint violation: verifier failed: RuntimeError: cannot judge")
    [audit] = [a.payload for a in memory.fetch("b", kind="audit")]
    assert (audit["verdict"], audit["reason"]) == ("violation", "verifier failed: RuntimeError: cannot judge")


class TracesFail:
    """Embeds everything but trace atoms (whose text is a 64-digit request hash), so a run keeps its calls."""

    dim, metric, model_id = 8, "cosine", "traces-fail"

    def embed_with_cancel(self, texts, cancel_token):
        if any(len(t) == 64 and all(c in "0123456789abcdef" for c in t) for t in texts):
            raise RuntimeError("disk full")
        return [[1.0] + [0.0] * 7 for _ in texts]


def test_recovery_of_a_real_run_keeps_the_override_text(mem):
    memory = mem.memory()
    memory.create_region("a", TracesFail())
    library = rz.PromptLibrary()
    library.set("planner", 7, "Plan it my way.")
    config = rz.AgentConfig()
    config.set_prompt_library(library)
    with pytest.raises(rz.AgentError, match=r"failed to persist LLM traces \(0 confirmed; 1 retained\)") as info:
        agent(memory, Model(), config=config).run("q")
    [call] = info.value.recovery["calls"]
    assert call["prompt"] == {"hash": call["prompt"]["hash"], "id": "planner", "source": "override",
                              "text": "Plan it my way.", "version": 7}
    assert call["request"]["messages"][0]["content"] == "Plan it my way."
    assert "disk full" in str(info.value.storage_error)


def test_a_cancel_while_a_trace_is_stored_is_raised_as_the_cancel_with_the_call_kept(mem):
    memory = mem.memory()

    class CancelsAtTraces:
        """Trips the token it is handed when asked to embed a trace atom (a 64-digit request hash)."""

        dim, metric, model_id = 8, "cosine", "cancels-at-traces"

        def embed_with_cancel(self, texts, cancel_token):
            if cancel_token is not None and any(len(t) == 64 and all(c in "0123456789abcdef" for c in t)
                                                for t in texts):
                cancel_token.cancel()
                raise InterruptedError
            return [[1.0] + [0.0] * 7 for _ in texts]
    memory.create_region("a", CancelsAtTraces())
    mem.set_cancel(rz.CancelToken())
    with pytest.raises(rz.OperationalError, match=r"^the operation was cancelled$") as info:
        agent(memory, Model()).run("q")
    mem.set_cancel(None)
    [call] = info.value.recovery["calls"]
    assert (info.value.recovery["confirmed_persisted"], call["prompt"]["id"]) == (0, "planner")
    assert str(info.value.storage_error) == "the operation was cancelled"
    assert agent(memory, Model()).run("q").terminated_by == "success"


@pytest.mark.parametrize("kind, message, stored", [
    ("memory", ": out of memory while running COMMIT", (MemoryError, "out of memory while running COMMIT")),
    ("exception", "", (rz.OperationalError, "injected fault")),
], ids=["out of memory", "exception"])
def test_a_trace_write_that_throws_keeps_the_model_call(mem, kind, message, stored):
    memory = mem.memory()

    class FailsTheTraceCommit:
        """Makes the next commit throw when asked to embed a trace atom (a 64-digit request hash)."""

        dim, metric, model_id = 8, "cosine", "fails-trace-commit"

        def embed_with_cancel(self, texts, cancel_token):
            if any(len(t) == 64 and all(c in "0123456789abcdef" for c in t) for t in texts):
                _core._inject_fault("txn.commit", 0, kind)
            return [[1.0] + [0.0] * 7 for _ in texts]
    memory.create_region("a", FailsTheTraceCommit())
    with pytest.raises(rz.AgentError) as info:
        agent(memory, Model()).run("q")
    assert _core._fault_fired()
    assert str(info.value) == "failed to persist LLM traces (0 confirmed; 1 retained)" + message
    [call] = info.value.recovery["calls"]
    assert call["prompt"]["id"] == "planner" and call["outcome"]["kind"] == "response"
    cls, text = stored
    assert type(info.value.storage_error) is cls and str(info.value.storage_error) == text
    assert memory.count("a", "llm_trace") == 0
def test_a_nul_byte_never_ends_a_run(memory, tmp_path):
    (tmp_path / "blob").write_bytes(b"a\x00b")
    registry_roots = [str(tmp_path)]

    def tool_turn(name, arguments):
        return {"tool_calls": [{"id": "c", "name": name, "arguments": arguments}], "usage": USAGE}
    cases = [
        ("NUL path to file_write", tool_turn("file_write", {"path": "n\x00ul", "contents": "x"}),
         ("tool error: bad arguments for file_write: path must not contain a NUL byte", True)),
        ("NUL in run_command's arguments", tool_turn("run_command", {"program": "echo", "args": ["a\x00b"]}),
         ("tool error: bad arguments for run_command: argument 1 must not contain a NUL byte", True)),
        ("a binary file read", tool_turn("file_read", {"path": "blob"}), ("a\x00b", False)),
        ("NUL content", {"content": "4\x002", "usage": USAGE}, None),
    ]
    for n, (name, turn, told) in enumerate(cases):
        region = f"nul{n}"
        memory.create_region(region, rz.MockEmbedder(8))
        registry = rz.ToolRegistry()
        registry.add_file_read(registry_roots)
        registry.add_file_write(registry_roots)
        registry.add_run_command(["echo"], str(tmp_path), 5000)
        answers = [turn] if told is None else [turn, {"content": "done", "usage": USAGE}]
        model = Model(execute=answers)
        report = rz.Agent(memory, region, model, tools=registry, budget=rz.AgentBudget(max_steps=40)).run("q")
        assert (report.terminated_by, report.tasks_done) == ("success", 1), name
        assert report.final_answer == ("4\x002" if told is None else "done"), name
        if told is not None:
            # The model's next turn carries the tool's answer, byte for byte.
            last = model.asked("execute")[1]["messages"][-1]
            assert (last["content"], last["is_error"]) == told, name
        # Every answer is on record as the model gave it.
        graph = rz.BeliefGraph(memory, region)
        recorded = [response for _, response in graph.load_llm_traces()]
        executed = recorded[1]
        if told is None:
            assert executed["content"] == "4\x002", name
        else:
            assert executed["tool_calls"][0]["arguments"] == turn["tool_calls"][0]["arguments"], name
        assert graph.verify_chain().valid, name


def test_a_run_inside_the_callers_own_transaction_is_refused_before_it_starts(mem, memory):
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    mem.execute("BEGIN")
    mem.execute("INSERT INTO t VALUES (1)")
    model = Model()
    refused = r"^agent: a run cannot start inside this thread's open transaction \(a BEGIN not yet committed or " \
              r"rolled back\): it writes each step in a transaction of its own; commit or roll back first$"
    for start in [lambda a: a.run("q"), lambda a: a.run_discovery(rz.DiscoveryGoal(rz.Goal("g")))]:
        with pytest.raises(rz.AgentError, match=refused) as info:
            start(agent(memory, model))
        assert info.value.recovery is None and info.value.storage_error is None
    # Nothing was paid for or written, and the caller's transaction goes on as it was.
    assert model.requests == [] and rz.BeliefGraph(memory, "a").tasks() == []
    assert mem.in_transaction()
    mem.execute("INSERT INTO t VALUES (2)")
    mem.execute("COMMIT")
    assert mem.query("SELECT id FROM t ORDER BY id").rows == [(1,), (2,)]
    # Once it has ended, the same agent runs.
    assert agent(memory, model).run("q").terminated_by == "success"


def test_a_command_timeout_of_zero_ends_every_call_at_once(memory, tmp_path):
    registry = rz.ToolRegistry()
    registry.add_run_command(["sleep"], str(tmp_path), 0)
    call = {"tool_calls": [{"id": "c", "name": "run_command", "arguments": {"program": "sleep", "args": ["30"]}}],
            "usage": USAGE}
    model = Model(execute=[call, {"content": "done", "usage": USAGE}])
    report = rz.Agent(memory, "a", model, tools=registry, budget=rz.AgentBudget(max_steps=40)).run("q")
    assert report.terminated_by == "success"
    told = json.loads(model.asked("execute")[1]["messages"][-1]["content"])
    assert (told["timed_out"], told["exit_code"]) == (True, None)


class TrippingEmbedder:
    """The mock model, except that its `at`-th call trips the token it is handed and raises InterruptedError,
    as a model that honours its token does."""

    dim, metric, model_id = 8, "cosine", "tripping"

    def __init__(self, at=0):
        self.calls, self.at, self.mock = 0, at, rz.MockEmbedder(8)

    def embed_with_cancel(self, texts, cancel_token):
        self.calls += 1
        if self.calls == self.at:
            cancel_token.cancel()
            raise InterruptedError("stopped for the cancel")
        return self.mock.embed_with_cancel(texts, cancel_token)


def test_a_cancel_at_random_points_reads_as_the_cancel(mem):
    """ROZ_CANCEL_TRIALS cancels (default 300) at random points of remember, add_evidence and an agent run: a
    thread tripping the token a random 0-3 ms into a 100 KB remember or add_evidence under the mock embedder, a
    Python embedder that trips it at its k-th call and raises InterruptedError, or the model tripping it at its
    k-th call. Each call either returns, its token untouched or tripped too late, or raises OperationalError "the
    operation was cancelled" having written nothing; the region takes writes afterwards. The seed is
    ROZ_CANCEL_SEED (printed)."""
    seed = int(os.environ.get("ROZ_CANCEL_SEED", random.randrange(1 << 30)))
    print(f"ROZ_CANCEL_SEED={seed}")
    rng = random.Random(seed)
    memory = mem.memory()
    big = " ".join(f"word{i % 997}" for i in range(14000))
    assert len(big) > 100_000
    cancels = 0
    trials = int(os.environ.get("ROZ_CANCEL_TRIALS", "300"))
    for trial in range(trials):
        operation, by = ["remember", "add_evidence", "run"][trial % 3], rng.choice(["thread", "embedder", "model"])
        if operation != "run" and by == "model":
            by = "embedder"
        region = f"r{trial}"
        embedder = TrippingEmbedder() if by == "embedder" else rz.MockEmbedder(8)
        memory.create_region(region, embedder)
        graph = rz.BeliefGraph(memory, region)
        task = graph.add_task(rz.Task("t"), [], graph.add_goal(rz.Goal("g"))) if operation == "add_evidence" else None
        before = (memory.count(region, "fact"), memory.count(region, "evidence"))
        token = rz.CancelToken()
        mem.set_cancel(token)
        if by == "embedder":
            embedder.at = embedder.calls + 1 + (rng.randrange(16) if operation == "run" else 0)
        model = Model()
        if by == "model":
            at, complete = rng.randrange(1, 6), model.complete

            def tripping(request, at=at, complete=complete):
                reply = complete(request)
                if len(model.requests) == at:
                    token.cancel()
                return reply
            model.complete = tripping
        started, tripper = threading.Event(), None
        if by == "thread":
            delay = rng.uniform(0.0, 0.003)

            def trip(delay=delay):
                started.wait()
                time.sleep(delay)  # picks the moment; nothing waits on it
                token.cancel()
            tripper = threading.Thread(target=trip)
            tripper.start()
        call = {"remember": lambda: memory.remember(region, {"kind": "fact", "text": big}),
                "add_evidence": lambda: graph.add_evidence(rz.Evidence("search", big), task),
                "run": lambda: agent(memory, model, region=region).run("q")}[operation]
        started.set()
        try:
            call()
            raised = None
        except rz.KestrixError as e:
            raised = e
        if tripper:
            tripper.join()
        mem.set_cancel(None)
        if by == "embedder":
            embedder.at = 0
        what = f"{operation} cancelled by the {by} in trial {trial}"
        if raised is not None:
            cancels += 1
            assert (type(raised), str(raised)) == (rz.OperationalError, "the operation was cancelled"), what
            if operation != "run":
                assert (memory.count(region, "fact"), memory.count(region, "evidence")) == before, what
        else:
            assert by == "thread" or (operation == "run" and not token.is_cancelled), what
        memory.remember(region, {"kind": "fact", "text": "after"})
    assert cancels > trials // 2


SECRET = "sk-test-SECRET-123"


@pytest.mark.parametrize("message", [
    f"Incorrect API key provided: Bearer {SECRET}",
    f"Incorrect API key provided: {SECRET}",
    "x" * 460 + SECRET + "y" * 100,
    # Raw, not escaped as JSON would have them.
    b'{"error": {"message": "bad key\x1b[2J\x07\r\nagain"}}',
], ids=["bearer", "bare", "split by the cut", "control characters"])
def test_an_echoed_key_is_in_no_exception_trace_or_recovery_call(mem, openai, monkeypatch, message):
    monkeypatch.setenv("OPENAI_API_KEY", SECRET)
    client = openai(lambda body: (401, message if isinstance(message, bytes) else {"error": {"message": message}}))
    memory = mem.memory()
    memory.create_region("a", rz.MockEmbedder(8))
    memory.create_region("lost", TracesFail())

    def clean(text):
        assert SECRET[:7] not in text
        assert not any(ord(c) < 32 and c != "\t" for c in text), text
        return text
    with pytest.raises(rz.LlmError) as direct:
        client.complete({"messages": [{"role": "user", "content": "hi"}]})
    assert clean(str(direct.value)).startswith("llm http 401: ")
    with pytest.raises(rz.LlmError) as run:
        agent(memory, client).run("q")
    clean(str(run.value))
    [(_, trace)] = rz.BeliefGraph(memory, "a").load_llm_traces()
    assert clean(trace["error"]["message"]) == str(run.value).removeprefix("llm http 401: ")
    clean(repr(trace))
    with pytest.raises(rz.AgentError) as kept:
        agent(memory, client, region="lost").run("q")
    [call] = kept.value.recovery["calls"]
    clean(repr(call))
    assert "<redacted key>" in repr(call) or isinstance(message, bytes)
