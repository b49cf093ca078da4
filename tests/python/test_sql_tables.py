"""SQL over tables through Database: rows written and read back, the
literal and parameterised INSERT forms, constraint errors mapped to their
classes, explicit transactions over writes, and what a file keeps."""
import pytest

import rozaradiz as rz
from rozaradiz import _core

SPOILED = ("an earlier statement of this transaction failed after changing rows; only ROLLBACK, or "
           "ROLLBACK TO a savepoint taken before that statement, makes the transaction usable again")
ROLLED_BACK = ("the transaction was rolled back: an earlier statement of it failed after changing rows, "
               "so none of its changes were committed")


@pytest.fixture
def notes(mem):
    assert mem.execute("CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL, score REAL)") is None
    return mem


def ids(db):
    return [r[0] for r in db.query("SELECT id FROM note ORDER BY id").rows]


def test_rows_written_and_read_back(notes):
    assert notes.execute("INSERT INTO note VALUES ($1, $2, $3)", [1, "hi", 0.5]) == 1
    assert notes.execute("INSERT INTO note VALUES (2, 'it''s', NULL)") == 1
    assert notes.execute("INSERT INTO note (body, id) VALUES ($1, $2), ($3, $4)", ["a", 3, "b", 4]) == 2
    r = notes.query("SELECT id, body, score FROM note WHERE id >= $1 ORDER BY id", [2])
    assert r.columns == ["id", "body", "score"]
    assert r.rows == [(2, "it's", None), (3, "a", None), (4, "b", None)]
    returned = notes.execute("INSERT INTO note VALUES (5, 'r', 2.5) RETURNING id, body")
    assert isinstance(returned, rz.QueryResult) and returned.rows == [(5, "r")]
    counted = notes.query("INSERT INTO note VALUES (6, 'q', NULL)")
    assert counted.columns == ["rows_affected"] and counted.rows == [(1,)]
    assert notes.tables() == ["note"]


@pytest.mark.parametrize("sql, params, cls, message", [
    ("INSERT INTO note VALUES (1, 'again', NULL)", None, rz.IntegrityError, "duplicate primary key"),
    ("INSERT INTO note VALUES ($1, $2, NULL)", [1, "again"], rz.IntegrityError, "duplicate primary key"),
    ("INSERT INTO note (id) VALUES (7)", None, rz.IntegrityError, "NOT NULL constraint failed: body"),
    ("INSERT INTO nope VALUES (1)", None, rz.ProgrammingError, "table 'nope' not found"),
    ("INSERT INTO note (id, nosuch) VALUES (7, 1)", None, rz.ProgrammingError, "column 'nosuch' not found"),
    ("CREATE TABLE note (id INTEGER PRIMARY KEY)", None, rz.ProgrammingError, None),
])
def test_errors_reach_python_as_their_classes(notes, sql, params, cls, message):
    notes.execute("INSERT INTO note VALUES (1, 'one', NULL)")
    with pytest.raises(cls) as info:
        notes.execute(sql, params)
    assert type(info.value) is cls
    if message is not None:
        assert str(info.value) == message
    assert ids(notes) == [1]


def test_explicit_transactions_over_writes(notes):
    notes.execute("BEGIN")
    notes.execute("INSERT INTO note VALUES (1, 'a', NULL)")
    assert ids(notes) == [1]
    notes.execute("ROLLBACK")
    assert ids(notes) == []
    notes.execute("BEGIN")
    notes.execute("INSERT INTO note VALUES (1, 'a', NULL)")
    notes.execute("SAVEPOINT s")
    notes.execute("INSERT INTO note VALUES (2, 'b', NULL)")
    notes.execute("ROLLBACK TO s")
    notes.execute("COMMIT")
    assert ids(notes) == [1]


# Statements that fail after changing rows: (the statement, an armed fault
# or None, the exception's class name and text).
BIG = "SELECT n, 'n' || n, n FROM (WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000) " \
      "SELECT n FROM g) g"
SPOILERS = [
    ("INSERT INTO note VALUES (3, 'c', NULL), (1, 'dup', NULL)", None, "IntegrityError", "duplicate primary key"),
    ("UPDATE big SET score = score + 1", None, "IntegrityError", "CHECK constraint failed: score"),
    ("INSERT INTO low SELECT id, score FROM big", None, "IntegrityError", "CHECK constraint failed: score"),
    ("INSERT INTO note SELECT id + 10, body, score FROM big", ("txn.insert", 1, "memory"), "MemoryError", None),
    ("INSERT INTO note SELECT id + 10, body, score FROM big", ("txn.insert", 1, "exception"), "InternalError",
     "injected fault"),
]


@pytest.mark.parametrize("statement, fault, cls, message", SPOILERS,
                         ids=["duplicate", "UPDATE at row 1000", "CHECK", "out of memory", "injected fault"])
def test_a_write_that_fails_after_changing_rows_spoils_the_transaction(notes, statement, fault, cls, message):
    notes.execute("INSERT INTO note VALUES (1, 'one', NULL)")
    notes.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT, score REAL CHECK (score <= 1000))")
    notes.execute("INSERT INTO big " + BIG)
    notes.execute("CREATE TABLE low (id INTEGER PRIMARY KEY, score REAL CHECK (score < 500))")

    def fail():
        if fault:
            _core._inject_fault(*fault)
        with pytest.raises(Exception) as info:
            notes.execute(statement)
        assert type(info.value).__name__ == cls
        if fault:
            assert _core._fault_fired()
        if message is not None:
            assert str(info.value).startswith(message)

    notes.execute("BEGIN")
    notes.execute("INSERT INTO note VALUES (2, 'two', NULL)")
    fail()
    for sql in ("SELECT id FROM note", "INSERT INTO note VALUES (3, 'd', NULL)"):
        with pytest.raises(rz.OperationalError) as info:
            notes.execute(sql)
        assert str(info.value) == SPOILED
    with pytest.raises(rz.OperationalError) as info:
        notes.execute("COMMIT")
    assert str(info.value) == ROLLED_BACK
    # The COMMIT ended it: nothing is left to roll back, and nothing of it stayed.
    assert notes.in_transaction() is False
    with pytest.raises(rz.ProgrammingError, match="^no active transaction$"):
        notes.execute("ROLLBACK")
    assert ids(notes) == [1]
    assert notes.query("SELECT count(*), sum(score) FROM big").rows == [(1000, 500500.0)]

    # A savepoint taken before the statement keeps what came before it.
    notes.execute("BEGIN")
    notes.execute("INSERT INTO note VALUES (2, 'two', NULL)")
    notes.execute("SAVEPOINT risky")
    fail()
    notes.execute("ROLLBACK TO risky")
    notes.execute("INSERT INTO note VALUES (4, 'four', NULL)")
    notes.execute("COMMIT")
    assert ids(notes) == [1, 2, 4]


def test_a_cancelled_insert_writes_nothing(notes):
    token = rz.CancelToken()
    notes.set_cancel(token)
    token.cancel()
    with pytest.raises(rz.OperationalError, match=r"^the operation was cancelled$"):
        notes.execute("INSERT INTO note VALUES (1, 'a', NULL)")
    notes.set_cancel(None)
    assert ids(notes) == []


CANCELLED_COMMIT = ("the transaction was rolled back: an earlier statement of it was cancelled after changing rows, "
                    "so none of its changes were committed")


@pytest.mark.parametrize("ending", ["ROLLBACK", "COMMIT"])
def test_ending_statements_under_a_tripped_token(notes, ending):
    """Inside BEGIN, with the token tripped as after a cancelled statement:
    ROLLBACK is done; COMMIT writes nothing and says the transaction is gone."""
    notes.execute("INSERT INTO note VALUES (1, 'kept', NULL)")
    notes.execute("BEGIN")
    notes.execute("INSERT INTO note VALUES (2, 'dropped', NULL)")
    token = rz.CancelToken()
    token.cancel()
    notes.set_cancel(token)
    if ending == "ROLLBACK":
        assert notes.execute("ROLLBACK") is None
    else:
        with pytest.raises(rz.OperationalError) as info:
            notes.execute("COMMIT")
        assert str(info.value) == CANCELLED_COMMIT
    assert notes.in_transaction() is False
    notes.set_cancel(None)
    assert ids(notes) == [1]
    # The connection keeps its catalog: DDL and writes go on.
    notes.execute("CREATE TABLE after (id INTEGER PRIMARY KEY)")
    notes.execute("INSERT INTO note VALUES (3, 'next', NULL)")
    assert ids(notes) == [1, 3]


def test_a_file_keeps_committed_rows_only(db_path):
    db = rz.connect(db_path, key="s3cret")
    db.execute("CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL, score REAL)")
    db.execute("INSERT INTO note VALUES ($1, $2, $3)", [1, "kept", 1.5])
    db.execute("BEGIN")
    db.execute("INSERT INTO note VALUES (2, 'open at close', NULL)")
    db.close()
    db = rz.connect(db_path, key="s3cret")
    assert db.query("SELECT id, body, score FROM note").rows == [(1, "kept", 1.5)]
    db.close()


def test_tables_are_the_users_own_and_current(mem):
    mem.execute("CREATE TABLE u (id INTEGER PRIMARY KEY)")
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT UNIQUE)")
    assert mem.tables() == ["t", "u"]
    # The memory engine's tables are its own; a user's table of a like name is not.
    mem.memory().create_region("r", rz.MockEmbedder(8))
    assert mem.tables() == ["t", "u"]
    mem.execute("CREATE TABLE memory_notes (id INTEGER PRIMARY KEY)")
    assert mem.query("SELECT count(*) FROM t").rows == [(0,)]
    assert mem.tables() == ["memory_notes", "t", "u"]
    # A TEMP table goes by its own name; a materialized view is not a table.
    mem.execute("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)")
    mem.execute("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t")
    assert mem.tables() == ["memory_notes", "scratch", "t", "u"]
    # Inside a transaction, as the transaction sees them.
    mem.execute("BEGIN")
    mem.execute("CREATE TABLE later (id INTEGER PRIMARY KEY)")
    assert mem.tables() == ["later", "memory_notes", "scratch", "t", "u"]
    mem.execute("ROLLBACK")
    assert mem.tables() == ["memory_notes", "scratch", "t", "u"]
