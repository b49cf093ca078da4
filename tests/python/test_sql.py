"""SQL through Database: what execute, query and execute_script give back,
how the connection's errors reach Python, and transaction state across
calls (one long-lived connection per Database)."""
import pytest

import rozaradiz as rz

NOT_ACTIVE = "no active transaction"


def test_transaction_state_lasts_across_calls(mem):
    assert mem.execute("BEGIN") is None
    assert mem.in_transaction() is True
    with pytest.raises(rz.ProgrammingError, match=r"^transaction already active$"):
        mem.execute("BEGIN")
    assert mem.in_transaction() is True
    assert mem.execute("SAVEPOINT a") is None
    with pytest.raises(rz.ProgrammingError, match=r"^savepoint 'b' does not exist$"):
        mem.execute("ROLLBACK TO b")
    assert mem.execute("RELEASE a") is None
    assert mem.execute("COMMIT") is None
    assert mem.in_transaction() is False
    for sql in ("COMMIT", "SAVEPOINT a", "RELEASE a", "ROLLBACK TO a", "SET LOCAL TIME ZONE 'UTC'"):
        with pytest.raises(rz.ProgrammingError, match=f"^{NOT_ACTIVE}$"):
            mem.execute(sql)
    # ROLLBACK without a transaction is refused like COMMIT.
    with pytest.raises(rz.ProgrammingError, match=f"^{NOT_ACTIVE}$"):
        mem.execute("ROLLBACK")


def test_a_read_only_transaction_fixes_the_clock(mem):
    mem.execute("BEGIN READ ONLY")
    first = mem.query("SELECT now() AS t").rows
    second = mem.query("SELECT now() AS t").rows
    mem.execute("ROLLBACK")
    assert first == second


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT $1 AS a, $3 AS c", [1], "parameter count mismatch: expected 3, got 1"),
    ("SELECT $3 AS c", None, "parameter count mismatch: expected 3, got 0"),
    ("SELECT 1 AS a", [1], "parameter count mismatch: expected 0, got 1"),
])
def test_parameter_counts(mem, sql, params, message):
    for run in (mem.execute, mem.query):
        with pytest.raises(rz.ProgrammingError) as info:
            run(sql, params)
        assert str(info.value) == message


def test_string_constants_take_the_column_type_and_text_parameters_keep_theirs(mem):
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)")
    mem.execute("INSERT INTO t VALUES (1, '10')")
    assert mem.query("SELECT b FROM t WHERE id = '1'").rows == [(10,)]
    # A parameter has the type of the value bound to it.
    assert mem.query("SELECT b FROM t WHERE id = $1", ["1"]).rows == []
    with pytest.raises(rz.DataError, match=r"^type mismatch: expected INTEGER, got TEXT$"):
        mem.execute("INSERT INTO t VALUES ($1, $2)", [2, "20"])
    with pytest.raises(rz.DataError, match=r"^invalid value: cannot cast 'x' to INTEGER$"):
        mem.execute("UPDATE t SET b = 'x' WHERE id = 1")


def test_a_string_constant_beside_a_boolean_reads_as_one_in_statements_run_again(mem):
    mem.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, b BOOLEAN)")
    mem.execute("INSERT INTO p VALUES (1, false), (2, true), (3, NULL)")
    # A statement with parameters runs again from its cached plan; its
    # constants keep their reading, the parameter its own type.
    for low in (0, 1, 2):
        assert mem.query("SELECT id FROM p WHERE b = 't' AND id > $1", [low]).rows == ([(2,)] if low < 2 else [])
        assert mem.query("SELECT id FROM p WHERE b IS DISTINCT FROM 'true' AND id > $1 ORDER BY id",
                         [low]).rows == [(i,) for i in (1, 3) if i > low]
    assert mem.query("SELECT id FROM p WHERE b = $1", ["true"]).rows == []
    assert mem.query("SELECT id FROM p WHERE b = $1", [True]).rows == [(2,)]
    mem.execute("DELETE FROM p WHERE b <> 'true' AND id > $1", [0])
    assert mem.query("SELECT id FROM p ORDER BY id").rows == [(2,), (3,)]


def test_results_of_execute_query_and_script(mem):
    r = mem.execute("SELECT $1 AS a, $2 AS b", [1, "x"])
    assert isinstance(r, rz.QueryResult) and r.columns == ["a", "b"] and r.rows == [(1, "x")]
    # None and an empty list bind no parameters alike.
    assert mem.query("SELECT 2 AS v", None).rows == mem.query("SELECT 2 AS v", []).rows == [(2,)]
    results = mem.execute_script("BEGIN; SELECT 1 AS a; COMMIT")
    assert [type(r) for r in results] == [type(None), rz.QueryResult, type(None)]
    assert results[1].rows == [(1,)]
    assert mem.in_transaction() is False


def test_a_script_stops_at_its_first_error(mem):
    # A parse error anywhere refuses the script before anything runs.
    with pytest.raises(rz.ProgrammingError, match=r"^parse error: "):
        mem.execute_script("BEGIN; SELEC 2; COMMIT")
    assert mem.in_transaction() is False
    # A failing statement stops it; the statements before it kept their effect.
    with pytest.raises(rz.DataError, match=r"^division by zero$"):
        mem.execute_script("BEGIN; SELECT 1/0 AS v; COMMIT")
    assert mem.in_transaction() is True
    mem.execute("ROLLBACK")
