"""A statement that fails with an exception (an exhausted heap, or any
other fault, injected at a chosen step of the engine) leaves no transaction
behind it: afterwards no transaction is open unless BEGIN opened one, a
read sees what was committed meanwhile, and a later write survives closing
and reopening the database. Inside BEGIN the failed statement is as any
other failed statement: the rows before and after it commit. One case runs
out of memory for real, in a child process under an address-space limit."""
import pytest

import rozaradiz as rz
from rozaradiz import _core

from conftest import run_child

JOIN = "SELECT x.id * 100 + y.id, y.a FROM t x JOIN t y ON x.a = y.a"
JOIN_OOM = "out of memory while building a join result"

# (entry point, its call, the site that fails, the fault, the exception's
# class and text).
CASES = [
    ("INSERT ... SELECT", lambda db: db.execute("INSERT INTO t2 " + JOIN), "sql.join", "memory",
     "MemoryError", JOIN_OOM),
    ("a $1 parameter",
     lambda db: db.execute("INSERT INTO t2 SELECT x.id * 100 + y.id, y.a + $1 FROM t x JOIN t y ON x.a = y.a", [1]),
     "sql.join", "memory", "MemoryError", JOIN_OOM),
    ("execute_script", lambda db: db.execute_script("SELECT 1; INSERT INTO t2 " + JOIN), "sql.join", "memory",
     "MemoryError", JOIN_OOM),
    ("CREATE MATERIALIZED VIEW", lambda db: db.execute("CREATE MATERIALIZED VIEW mv AS " + JOIN), "sql.join",
     "memory", "MemoryError", JOIN_OOM),
    ("a SELECT", lambda db: db.query(JOIN), "sql.join", "memory", "MemoryError", JOIN_OOM),
    ("a recursive CTE",
     lambda db: db.execute("INSERT INTO t2 WITH RECURSIVE g(n) AS (SELECT 10 UNION ALL SELECT n + 1 FROM g "
                           "WHERE n < 20) SELECT n, n FROM g"),
     "sql.recursive_cte", "memory", "MemoryError", "out of memory while evaluating recursive CTE 'g'"),
    ("any other exception", lambda db: db.execute("INSERT INTO t2 VALUES (7, 7)"), "txn.insert", "exception",
     "InternalError", "injected fault"),
]


@pytest.fixture
def prepared(db_path):
    db = rz.connect(db_path, key="s3cret")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)")
    db.execute("CREATE TABLE t2 (id INTEGER PRIMARY KEY, a INTEGER)")
    db.execute("INSERT INTO t VALUES (1, 1), (2, 1), (3, 1)")
    db.execute("INSERT INTO t2 VALUES (1, 1)")
    yield db
    if not db.is_closed:
        db.close()


def failed(db, call, site, kind, cls, message):
    _core._inject_fault(site, 0, kind)
    with pytest.raises(Exception) as info:
        call(db)
    assert _core._fault_fired()
    assert type(info.value).__name__ == cls and str(info.value) == message


def t2(db):
    return db.query("SELECT id FROM t2 ORDER BY id").rows


@pytest.mark.parametrize("name, call, site, kind, cls, message", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("inside_begin", [False, True], ids=["alone", "inside BEGIN"])
def test_a_failed_statement_leaves_no_transaction_behind(db_path, prepared, name, call, site, kind, cls, message,
                                                         inside_begin):
    db = prepared
    memory = db.memory()
    memory.create_region("r", rz.MockEmbedder(8))
    if inside_begin:
        db.execute("BEGIN")
        db.execute("INSERT INTO t2 VALUES (100, 100)")
    failed(db, call, site, kind, cls, message)
    assert db.in_transaction() is inside_begin
    if inside_begin:
        db.execute("INSERT INTO t2 VALUES (150, 150)")
        db.execute("COMMIT")
    # A read sees what another writer committed since.
    memory.create_region("r2", rz.MockEmbedder(8))
    memory.remember("r2", {"kind": "fact", "text": "meanwhile"})
    assert db.query("SELECT name FROM memory_regions ORDER BY name").rows == [("r",), ("r2",)]
    assert db.execute("INSERT INTO t2 VALUES (2, 2)") == 1
    assert db.in_transaction() is False
    db.close()
    reopened = rz.connect(db_path, key="s3cret")
    expected = [(1,), (2,)] + ([(100,), (150,)] if inside_begin else [])
    assert t2(reopened) == expected
    assert reopened.query("SELECT count(*) FROM pg_matviews").rows == [(0,)]
    reopened.close()


def test_a_read_snapshot_left_by_a_failed_select_is_gone(prepared):
    db = prepared
    failed(db, lambda d: d.query(JOIN), "sql.join", "memory", "MemoryError", JOIN_OOM)
    # Not a read-only transaction kept open: writes run, and reads see them.
    assert db.execute("INSERT INTO t VALUES (4, 1)") == 1
    assert db.query("SELECT count(*) FROM t").rows == [(4,)]


REAL = """
    db = rz.connect(sys.argv[1], key="s3cret")
    db.execute("CREATE TABLE t2 (id INTEGER PRIMARY KEY, n INTEGER)")
    # Room for half a gigabyte more than the process holds now.
    limited(512 << 20, lambda: db.execute("INSERT INTO t2 WITH RECURSIVE g(n, s) AS (SELECT 1, 'x' UNION ALL "
                                          "SELECT n + 1, s || s FROM g WHERE n < 40) SELECT n, length(s) FROM g"))
    print("in transaction:", db.in_transaction())
    print("inserted:", db.execute("INSERT INTO t2 VALUES (2, 2)"))
    db.close()
    print("kept:", rz.connect(sys.argv[1], key="s3cret").query("SELECT id FROM t2").rows)
"""


def test_a_statement_that_runs_out_of_memory_for_real(db_path):
    assert run_child(REAL, db_path) == [
        "MemoryError: out of memory while evaluating recursive CTE 'g'",
        "in transaction: False",
        "inserted: 1",
        "kept: [(2,)]",
    ]
