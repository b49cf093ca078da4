"""Memory writes and agent runs from several threads at once.

Every wait here is on an event (a barrier, the engine's count of threads
waiting for the writer, an Event a model call blocks on), never on time.
"""
import threading

import pytest

import rozaradiz as rz
from conftest import FAST
from test_agent import Scripted


def open_regions(tmp_path, **connect):
    db = rz.connect(str(tmp_path / "c.kdb"), key="k", region_keys=True, options=rz.DatabaseOptions(**FAST), **connect)
    memory = db.memory()
    memory.create_region("p", rz.MockEmbedder(8))
    memory.create_encrypted_region("e", rz.MockEmbedder(8))
    return db, memory


def await_turn_waiters(memory, n):
    while rz._core._writer_turn_waiters(memory) != n:
        threading.Event().wait(0)  # a yield to the other threads, not a timer


def run_together(jobs):
    """Runs each (name, rounds, op) on its own thread, all released at once; op(i) per round.
    Returns the results by name and every exception raised."""
    barrier = threading.Barrier(len(jobs))
    results = {name: [] for name, _, _ in jobs}
    errors = []

    def work(name, rounds, op):
        barrier.wait()
        for i in range(rounds):
            try:
                results[name].append(op(i))
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                errors.append((name, repr(e)))

    threads = [threading.Thread(target=work, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, errors


def test_writes_of_many_threads_all_succeed_and_stay_intact(tmp_path):
    db, memory = open_regions(tmp_path)
    anchor = memory.remember("p", {"kind": "n", "text": "anchor"})

    def forget_own(i):
        made = memory.remember("e", {"kind": "n", "text": f"gone {i}"})
        return made, memory.forget("e", [made])

    jobs = [
        ("batch_p", 20, lambda i: memory.remember_batch("p", [{"kind": "n", "text": f"b{i} {j}"} for j in range(10)])),
        ("one_p", 40, lambda i: memory.remember("p", {"kind": "n", "text": f"y{i}"})),
        ("batch_e", 20, lambda i: memory.remember_batch("e", [{"kind": "n", "text": f"s{i} {j}"} for j in range(5)])),
        ("forget_e", 20, forget_own),
        ("link_p", 20, lambda i: memory.link("p", memory.remember("p", {"kind": "n", "text": f"l{i}"}), anchor,
                                             "derived_from")),
        ("payload_p", 20, lambda i: memory.update_atom_payload("p", anchor, {"round": i})),
        ("recall", 20, lambda i: (memory.recall("p", text="y"), memory.recall("e", text="s"))),
    ]
    results, errors = run_together(jobs)
    assert errors == []

    batches = [id for ids in results["batch_p"] for id in ids]
    for ids, texts in [(batches, [f"b{i} {j}" for i in range(20) for j in range(10)]),
                       (results["one_p"], [f"y{i}" for i in range(40)])]:
        assert [h.text for h in memory.fetch_by_ids("p", ids)] == texts
    sealed = [id for ids in results["batch_e"] for id in ids]
    assert [h.text for h in memory.fetch_by_ids("e", sealed)] == [f"s{i} {j}" for i in range(20) for j in range(5)]
    assert {v.verdict for v in memory.verify("e", sealed)} == {"authentic"}
    assert memory.fetch_one("p", anchor).payload["round"] in range(20)
    # Each forget erased its atom's key and deleted its row, and says so.
    forgotten = [made for made, _ in results["forget_e"]]
    for made, receipt in results["forget_e"]:
        assert (receipt.rows_deleted, receipt.erased_count, [s.atom_id for s in receipt.slots_erased]) == (
            1, 1, [made])
    assert {v.verdict for v in memory.verify("e", forgotten)} == {"missing"}
    assert len(set(batches + results["one_p"] + sealed + forgotten)) == 200 + 40 + 100 + 20
    db.close()


def test_a_write_waits_for_an_sql_transaction_of_another_thread(tmp_path):
    db, memory = open_regions(tmp_path)
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    outcome = []
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (1)")
    # The thread that holds the writer itself is refused at once: it would wait for itself.
    with pytest.raises(rz.ProgrammingError, match="a write transaction is already active"):
        memory.remember("p", {"kind": "n", "text": "own"})
    worker = threading.Thread(target=lambda: outcome.append(memory.remember("e", {"kind": "n", "text": "later"})))
    worker.start()
    await_turn_waiters(memory, 1)
    db.execute("COMMIT")
    worker.join()
    assert memory.fetch_one("e", outcome[0]).text == "later"
    assert db.query("SELECT x FROM t").rows == [(1,)]

    # A waiting write ends when its cancel token is tripped.
    db.execute("BEGIN")
    token = rz.CancelToken()
    db.set_cancel(token)
    failures = []

    def cancelled():
        try:
            memory.remember_batch("p", [{"kind": "n", "text": "never"}])
        except rz.KestrixError as e:
            failures.append(e)

    worker = threading.Thread(target=cancelled)
    worker.start()
    await_turn_waiters(memory, 1)
    token.cancel()
    worker.join()
    db.set_cancel(None)
    db.execute("COMMIT")
    assert [(type(e), str(e)) for e in failures] == [(rz.OperationalError, "the operation was cancelled")]
    assert memory.fetch("p", "n") == []
    db.close()


def test_a_belief_graph_write_waits_for_an_sql_transaction_of_another_thread(tmp_path):
    db, memory = open_regions(tmp_path)
    graph = rz.BeliefGraph(memory, "p")
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (1)")
    goals = []
    worker = threading.Thread(target=lambda: goals.append(graph.add_goal(rz.Goal("after the commit"))))
    worker.start()
    await_turn_waiters(memory, 1)
    db.execute("COMMIT")
    worker.join()
    assert graph.get_goal(goals[0]).prompt == "after the commit"
    db.close()


class Held(Scripted):
    """A scripted client whose first model call waits for `release`, once `entered` is set."""

    def __init__(self, entered, release):
        super().__init__()
        self.entered = entered
        self.release = release

    def complete(self, request):
        if self.release is not None:
            self.entered.set()
            self.release.wait()
            self.release = None
        return super().complete(request)


def test_agent_runs_on_their_own_regions_proceed_side_by_side(mem):
    memory = mem.memory()
    regions = [f"r{i}" for i in range(4)]
    for region in regions:
        memory.create_region(region, rz.MockEmbedder(8))
    agents = [rz.Agent(memory, region, Scripted(), budget=rz.AgentBudget(max_steps=20)) for region in regions]
    results, errors = run_together([(region, 1, lambda i, a=agent: a.run("what is it?"))
                                    for region, agent in zip(regions, agents)])
    assert errors == []
    for region, agent in zip(regions, agents):
        [report] = results[region]
        assert (report.terminated_by, report.tasks_done, report.final_answer, report.chain_valid) == (
            "success", 1, "42", True)
        graph = agent.graph()
        assert graph.get_goal_status(report.goal_id) == "achieved" and graph.verify_chain().valid


def test_a_second_run_on_a_busy_region_is_refused_by_name(mem):
    memory = mem.memory()
    memory.create_region("shared", rz.MockEmbedder(8))
    entered, release = threading.Event(), threading.Event()
    first = rz.Agent(memory, "shared", Held(entered, release), budget=rz.AgentBudget(max_steps=20))
    reports = []
    runner = threading.Thread(target=lambda: reports.append(first.run("what is it?")))
    runner.start()
    entered.wait()
    # Another agent, and another handle of the same database, on the same region.
    for other in (rz.Agent(memory, "SHARED", Scripted()), rz.Agent(mem.memory(), "shared", Scripted())):
        with pytest.raises(rz.AgentError, match="^agent: another agent run is in progress on region 'shared'"):
            other.run("and this?")
    release.set()
    runner.join()
    [report] = reports
    assert (report.terminated_by, report.final_answer) == ("success", "42")
    assert len(first.graph().tasks()) == 1


def test_sql_writes_wait_their_turn_beside_a_remembering_thread(tmp_path):
    db, memory = open_regions(tmp_path)
    db.execute("CREATE TABLE u (id INTEGER PRIMARY KEY)")
    rememberer = threading.Thread(target=lambda: [memory.remember("p", {"kind": "n", "text": f"x{i}"})
                                                  for i in range(100)])
    rememberer.start()
    for i in range(60):
        db.execute("INSERT INTO u VALUES ($1)", [i])
        if i % 20 == 0:
            db.execute("BEGIN")
            db.execute("INSERT INTO u VALUES ($1)", [1000 + i])
            db.execute("COMMIT")
    rememberer.join()
    assert db.query("SELECT count(*) FROM u").rows == [(63,)]
    assert len(memory.fetch("p", "n", limit=200)) == 100
    db.close()


def holding_the_writer(memory, once_queued=None, release=None):
    """A thread that holds the database's writer from when the returned Event is set: until a
    statement waits for it (then once_queued() runs, if given), or else until `release` is set."""
    held = threading.Event()

    def hold():
        held.set()
        if once_queued is not None:
            await_turn_waiters(memory, 1)
            once_queued()
        if release is not None:
            release.wait()

    holder = threading.Thread(target=lambda: rz._core._hold_writer(memory, hold))
    holder.start()
    held.wait()
    return holder


@pytest.mark.parametrize("statements", [
    ["INSERT INTO t VALUES (1)"],
    ["BEGIN", "INSERT INTO t VALUES (1)", "COMMIT"],
    ["CREATE TABLE d (x INTEGER PRIMARY KEY)", "INSERT INTO t VALUES (1)"],
])
def test_a_statement_that_needs_the_writer_waits_for_another_threads_write(tmp_path, statements):
    db, memory = open_regions(tmp_path)
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    holder = holding_the_writer(memory, once_queued=lambda: None)
    for sql in statements:
        db.execute(sql)
    holder.join()
    assert db.query("SELECT x FROM t").rows == [(1,)]
    db.close()


def test_a_wait_past_the_busy_timeout_fails_and_a_cancel_ends_it(tmp_path):
    db, memory = open_regions(tmp_path, busy_timeout=0.05)
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    busy = ("storage error: the database is busy with another thread's write "
            "(gave up after the busy timeout of 0.05 s)")
    release = threading.Event()
    holder = holding_the_writer(memory, release=release)
    # The holder lets go only once these have failed, so no wait here is timed.
    for sql in ["INSERT INTO t VALUES (1)", "BEGIN", "CREATE TABLE d (x INTEGER PRIMARY KEY)"]:
        with pytest.raises(rz.OperationalError) as info:
            db.execute(sql)
        assert str(info.value) == busy
    assert not db.in_transaction()
    release.set()
    holder.join()

    # A later connect of this thread shares the connection and sets its timeout.
    again = rz.connect(str(tmp_path / "c.kdb"), key="k", region_keys=True, busy_timeout=600)
    token = rz.CancelToken()
    db.set_cancel(token)
    release = threading.Event()
    holder = holding_the_writer(memory, once_queued=token.cancel, release=release)
    with pytest.raises(rz.OperationalError, match="^the operation was cancelled$"):
        db.execute("INSERT INTO t VALUES (1)")
    release.set()
    holder.join()
    db.set_cancel(None)
    db.execute("INSERT INTO t VALUES (2)")
    assert again.query("SELECT x FROM t").rows == [(2,)]
    again.close()
    db.close()


MAINTENANCE = [
    ("backup", lambda db, dest: db.backup(dest)),
    ("compact", lambda db, dest: db.compact(dest)),
    ("integrity_check", lambda db, dest: db.integrity_check(quiet=True)),
]


@pytest.mark.parametrize("name, run", MAINTENANCE)
def test_backup_compaction_and_the_integrity_check_wait_their_turn(tmp_path, name, run):
    db, memory = open_regions(tmp_path, busy_timeout=0.05)
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    dest = str(tmp_path / "copy.kdb")
    # Past the busy timeout: the busy error; the holder lets go only once it has failed.
    release = threading.Event()
    holder = holding_the_writer(memory, release=release)
    with pytest.raises(rz.OperationalError, match=r"the database is busy with another thread's write "
                                                  r"\(gave up after the busy timeout of 0\.05 s\)$"):
        run(db, dest)
    release.set()
    holder.join()
    # Waiting until the holder lets go: done.
    again = rz.connect(str(tmp_path / "c.kdb"), key="k", region_keys=True, busy_timeout=600)
    holder = holding_the_writer(memory, once_queued=lambda: None)
    run(db, dest)
    holder.join()
    # The thread that holds the writer itself: refused at once.
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (1)")
    with pytest.raises(rz.ProgrammingError, match="^a write transaction is already active$"):
        run(db, str(tmp_path / "other.kdb"))
    db.execute("ROLLBACK")
    again.close()
    db.close()


def test_maintenance_beside_a_remembering_thread_all_succeeds(tmp_path):
    db, memory = open_regions(tmp_path)
    done = threading.Event()
    remembered = []

    def remember():
        while not done.is_set():
            remembered.append(memory.remember("p", {"kind": "n", "text": f"r{len(remembered)}"}))

    worker = threading.Thread(target=remember)
    worker.start()
    try:
        for i in range(4):
            for name, run in MAINTENANCE:
                run(db, str(tmp_path / f"{name}{i}.kdb"))
    finally:
        done.set()
        worker.join()
    assert db.integrity_check(quiet=True)["ok"]
    for i in range(4):
        for name in ("backup", "compact"):
            copy = rz.connect(str(tmp_path / f"{name}{i}.kdb"), key="k")
            assert copy.integrity_check(quiet=True)["ok"]
            copy.close()
    assert len(memory.fetch_by_ids("p", remembered)) == len(remembered)
    db.close()
