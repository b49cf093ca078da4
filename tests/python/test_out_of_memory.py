"""Memory that runs out, and a thread that cannot start, end the call they
happen in and nothing else: the call raises MemoryError saying what was
being done (or, where its work can wait, goes on without the thread), the
process lives, the handle works, and a later write is kept after a
reopen. Each path is injected where it starts; one case runs out of memory
for real, in a child process under an address-space limit."""
import re

import numpy as np
import pytest

import rozaradiz as rz
from rozaradiz import _core

from conftest import FAST, run_child

ROWS = 8000
PAD = "x" * 400

# Each case: the fault's site, the call it fails, and what the call
# raises. The commits copy ROWS rows of PAD: hundreds of pages, sealed on
# the worker pool, in a file that grows; the aggregate reads more than the
# 256 leaf pages past which its shards run on the pool.
CASES = [
    ("a commit's page writes on the worker pool", "platform.pool_task",
     lambda db, memory, sealed: db.execute("INSERT INTO t2 SELECT id, a, b FROM t"),
     "out of memory while writing the commit's pages"),
    ("a commit that cannot map the grown file", "io.remap",
     lambda db, memory, sealed: db.execute("INSERT INTO t2 SELECT id, a, b FROM t"),
     r"out of memory while mapping the file at its new length of \d+ bytes"),
    ("a stream aggregate's shards", "platform.pool_task",
     lambda db, memory, sealed: db.query("SELECT count(*), sum(a), max(b) FROM t"),
     "out of memory while running SELECT"),
    ("a sealed atom's cipher context", "platform.cipher_context",
     lambda db, memory, sealed: memory.fetch_by_ids("vault", [sealed]),
     "out of memory while making a cipher context"),
    ("a commit's page nonces", "platform.random_generator",
     lambda db, memory, sealed: db.execute("INSERT INTO t2 SELECT id, a, b FROM t"),
     "out of memory while drawing from the random generator"),
    ("a sealed atom's key and nonce", "platform.random_generator",
     lambda db, memory, sealed: memory.remember("vault", {"kind": "fact", "text": "another"}),
     "out of memory while drawing from the random generator"),
]


@pytest.fixture
def sealed_path(tmp_path):
    """A new file database whose regions may be encrypted, closed again."""
    path = str(tmp_path / "sealed.kdb")
    rz.connect(path, key="s3cret", create=True, region_keys=True, options=rz.DatabaseOptions(**FAST)).close()
    return path


@pytest.fixture
def filled(sealed_path):
    db = rz.connect(sealed_path, key="s3cret", region_keys=True)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)")
    db.execute("CREATE TABLE t2 (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)")
    db.execute(f"INSERT INTO t WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {ROWS}) "
               "SELECT n, n % 97, $1 FROM g", [PAD])
    memory = db.memory()
    memory.create_encrypted_region("vault", rz.MockEmbedder(8))
    sealed = memory.remember("vault", {"kind": "fact", "text": "sealed"})
    yield db, memory, sealed
    if not db.is_closed:
        db.close()


def kept_after_reopen(db_path, db):
    """The handle takes a write, and the write is there after a reopen."""
    assert db.in_transaction() is False
    assert db.execute("INSERT INTO t2 VALUES (-1, 0, 'after')") == 1
    db.close()
    reopened = rz.connect(db_path, key="s3cret", region_keys=True)
    rows = reopened.query("SELECT id FROM t2").rows
    assert reopened.query("SELECT count(*) FROM t").rows == [(ROWS,)]
    reopened.close()
    return rows


@pytest.mark.parametrize("name, site, call, message", CASES, ids=[c[0] for c in CASES])
def test_memory_run_out_is_a_memory_error_and_the_handle_goes_on(sealed_path, filled, name, site, call, message):
    db, memory, sealed = filled
    _core._inject_fault(site, 0, "memory")
    with pytest.raises(MemoryError) as info:
        call(db, memory, sealed)
    assert _core._fault_fired()
    assert re.fullmatch(message, str(info.value)), str(info.value)
    # The same call succeeds now.
    call(db, memory, sealed)
    assert memory.fetch_by_ids("vault", [sealed])[0].text == "sealed"
    rows = kept_after_reopen(sealed_path, db)
    assert (-1,) in rows


def test_an_allocation_no_layer_names_is_told_by_the_work_of_its_call(tmp_path, filled):
    db, memory, sealed = filled
    memory.create_region("notes", rz.MockEmbedder(8))
    cases = [
        (lambda: db.execute("INSERT INTO t2 VALUES (1, 1, 'x')"), "out of memory while running the statement"),
        (lambda: db.query("SELECT count(*) FROM t"), "out of memory while running the query"),
        (lambda: memory.remember("notes", {"kind": "fact", "text": "x"}), "out of memory while remembering the atom"),
        (lambda: memory.remember_batch("notes", [{"kind": "fact", "text": "x"}]),
         "out of memory while remembering the atoms"),
        (lambda: db.backup(str(tmp_path / "copy.kdb")), "out of memory while copying the database"),
        (lambda: memory.fetch("notes", "fact"), r"out of memory while running Memory\.fetch\(\)"),
    ]
    for call, message in cases:
        _core._inject_fault("python.bind", 0, "memory")
        with pytest.raises(MemoryError) as info:
            call()
        assert _core._fault_fired() and re.fullmatch(message, str(info.value)), str(info.value)
        call()
    assert db.query("SELECT count(*) FROM t2").rows == [(1,)]
    assert len(memory.fetch("notes", "fact")) == 2


def test_an_ann_query_whose_build_thread_cannot_start_answers_and_builds_later(db_path):
    db = rz.connect(db_path, key="s3cret")
    rng = np.random.default_rng(3)
    db.execute("CREATE TABLE tv (id INTEGER PRIMARY KEY, v VECTOR(8))")
    db.execute("CREATE INDEX tv_v ON tv USING ann (v)")
    vectors = rng.standard_normal((500, 8)).astype(np.float32)
    for i, v in enumerate(vectors):
        db.execute("INSERT INTO tv VALUES ($1, $2)", [i, v])
    q = rng.standard_normal(8).astype(np.float32)
    exact = [(int(i),) for i in np.argsort(((vectors - q) ** 2).sum(axis=1))[:3]]
    # No query has asked for a build yet: the first starts the worker.
    _core._inject_fault("platform.thread_start", 0)
    # Answered by the exact scan while no build runs.
    assert db.query("SELECT id FROM tv ORDER BY v <-> $1 LIMIT 3", [q]).rows == exact
    assert _core._fault_fired()
    # The status waits for the build the query asked for, which starts now.
    assert db.ann_cache_status("tv", "v")["source"] == "built"
    assert len(db.query("SELECT id FROM tv ORDER BY v <-> $1 LIMIT 3", [q]).rows) == 3
    db.execute("INSERT INTO tv VALUES (1000, $1)", [q])
    db.close()
    with rz.connect(db_path, key="s3cret") as reopened:
        assert reopened.query("SELECT id FROM tv ORDER BY v <-> $1 LIMIT 1", [q]).rows == [(1000,)]


# The process-wide worker pool is made at a process's first commit: there,
# its threads cannot start, and the commit runs on the caller's thread.
FIRST_WRITE = """
    from rozaradiz import _core
    _core._inject_fault("platform.thread_start", 0)
    db = rz.connect(sys.argv[1], key="s3cret")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT)")
    db.execute("INSERT INTO t VALUES (1, $1)", ["x" * 400000])
    print("fired:", _core._fault_fired())
    db.close()
    print("kept:", rz.connect(sys.argv[1], key="s3cret").query("SELECT id, length(b) FROM t").rows)
"""

# Room for 4 MiB more than the process holds: the passphrase's Argon2
# memory of 19 MiB cannot be had.
REAL = """
    db = rz.connect(sys.argv[1], key="s3cret")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    limited(4 << 20, lambda: db.change_passphrase("s3cret", "n3w"))
    print("inserted:", db.execute("INSERT INTO t VALUES (2)"))
    db.change_passphrase("s3cret", "n3w")
    db.close()
    print("kept:", rz.connect(sys.argv[1], key="n3w").query("SELECT id FROM t").rows)
"""


# Rows that cannot all become Python objects in 1 MiB more: the failure
# says what was being done, and the rows are still there after.
QUERY_ROWS = """
    db = rz.connect(sys.argv[1], key="s3cret")
    result = db.query("WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 600) "
                      "SELECT a.n * 1000 + b.n, 'row ' || b.n FROM g a, g b WHERE b.n <= 500")
    limited(1 << 20, lambda: result.rows)
    limited(1 << 20, lambda: result.to_dicts())
    print("rows:", len(result.rows))
"""


@pytest.mark.parametrize("script, expected", [
    (FIRST_WRITE, ["fired: True", "kept: [(1, 400000)]"]),
    (QUERY_ROWS, ["MemoryError: out of memory while converting query rows",
            "MemoryError: out of memory while converting query rows", "rows: 300000"]),
    (REAL, ["MemoryError: out of memory for the passphrase's Argon2 memory of 19 MiB", "inserted: 1",
            "kept: [(2,)]"]),
], ids=["a first write whose pool threads cannot start", "query rows out of memory", "a passphrase change out of memory for real"])
def test_in_a_process_of_its_own(db_path, script, expected):
    assert run_child(script, db_path) == expected


# Each round a database of its own, so that its ANN query starts a build
# thread of its own, and the INSERT after it commits on the worker pool,
# both a few MiB short of the address space a thread needs.
THREAD_STARTS = """
    import numpy as np
    rng = np.random.default_rng(5)
    for round in range(12):
        db = rz.connect(sys.argv[1] + str(round), key="s3cret", create=True, options=rz.DatabaseOptions(argon2_profile="iot"))
        db.execute("CREATE TABLE tv (id INTEGER PRIMARY KEY, v VECTOR(8))")
        db.execute("CREATE INDEX tv_v ON tv USING ann (v)")
        for i, v in enumerate(rng.standard_normal((300, 8)).astype(np.float32)):
            db.execute("INSERT INTO tv VALUES ($1, $2)", [i, v])
        q = rng.standard_normal(8).astype(np.float32)
        limited((8 << 20) * (1 + round % 4), lambda: (db.query("SELECT id FROM tv ORDER BY v <-> $1 LIMIT 3", [q]),
                                                     db.execute("INSERT INTO tv VALUES (1000, $1)", [q])))
        assert db.query("SELECT count(*) FROM tv WHERE id < 1000").rows == [(300,)]
        db.close()
    print("done")
"""


def test_threads_started_short_of_address_space_never_end_the_process(db_path):
    """A thread the address space cannot give all it needs (its stack, its
    first heap, its thread-local data) is not started: the work runs
    without it or fails as memory that ran out, and the process goes on."""
    lines = run_child(THREAD_STARTS, db_path)
    assert lines[-1] == "done"
    for line in lines[:-1]:
        assert line == "no failure" or line.startswith("MemoryError: out of memory"), line
