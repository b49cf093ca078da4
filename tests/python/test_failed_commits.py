"""A write whose commit fails at any task of the worker pool (its page seals
and writes, the cache step beside its slot write), by memory run out or by
any other exception, either raises and committed nothing, in the handle as
in the file, or succeeds: the handle and the file never disagree. The
writes after it succeed (a failed one retried with the same keys as well),
and a reopen finds every row and checks clean."""
import glob
import shutil

import pytest

import rozaradiz as rz
from rozaradiz import _core

from conftest import FAST

INSERT = ("INSERT INTO t WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {rows}) "
          "SELECT n + $1, $2 FROM g")
RAISED = {
    "memory": ("MemoryError", {"out of memory while running INSERT", "out of memory while writing the commit's pages"}),
    "exception": ("InternalError", {"injected fault"}),
}


def opened(path, churned):
    """A new database with table t; a churned one reopened, so that its
    first write takes the pages the pending-free chain lists."""
    db = rz.connect(path, key="s3cret", create=True, options=rz.DatabaseOptions(**FAST))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT)")
    if not churned:
        return db
    db.execute("CREATE TABLE churn (id INTEGER PRIMARY KEY, body BYTEA)")
    for i in range(6):
        db.execute("INSERT INTO churn VALUES ($1, $2)", [i, bytes([i]) * 100_000])
    db.execute("UPDATE churn SET body = $1", [b"\xff" * 100_000])
    db.close()
    return rz.connect(path, key="s3cret")


def rows_of_a_copy(path, copy):
    """The rows of t in a copy of the database's files taken now."""
    for name in glob.glob(glob.escape(path) + "*"):
        shutil.copyfile(name, copy + name[len(path):])
    db = rz.connect(copy, key="s3cret")
    try:
        return db.query("SELECT count(*) FROM t").rows[0][0]
    finally:
        db.close()


# (case, a file with pages to reuse, rows per write, bytes per row, writes)
CASES = [
    ("the first writes after a reopen of a churned file", True, 60, 4000, 5),
    ("a large insert into a new table, then its retry", False, 500, 400, 2),
]


@pytest.mark.parametrize("kind", ["memory", "exception"])
@pytest.mark.parametrize("name, churned, rows, size, writes", CASES, ids=[c[0] for c in CASES])
def test_a_write_that_raises_committed_nothing(tmp_path, kind, name, churned, rows, size, writes):
    cls, messages = RAISED[kind]
    for passes in range(64):
        path = str(tmp_path / f"p{passes}.kdb")
        db = opened(path, churned)
        _core._inject_fault("platform.pool_task", passes, kind)
        kept = 0
        failures = []
        fired = False
        for w in range(writes):
            try:
                db.execute(INSERT.format(rows=rows), [kept, "x" * size])
                kept += rows
            except Exception as e:  # noqa: BLE001 - the class is checked below
                failures.append((type(e).__name__, str(e)))
            if w == 0:
                # The fault falls in the first write or not at all; the
                # file holds just what the handle shows, before any retry.
                fired = _core._fault_fired()
                assert rows_of_a_copy(path, str(tmp_path / f"copy{passes}.kdb")) == kept
            # Nothing of a failed write is visible, all of a kept one is.
            assert db.query("SELECT count(*) FROM t").rows == [(kept,)], (passes, failures)
        assert len(failures) <= 1
        for failure in failures:
            assert failure[0] == cls and failure[1] in messages, failure
        db.close()
        again = rz.connect(path, key="s3cret")
        assert again.query("SELECT count(*), min(id), max(id) FROM t").rows == [(kept, 1 if kept else None,
                                                                                  kept if kept else None)]
        report = again.integrity_check(quiet=True)
        assert report["ok"], report
        again.close()
        if not fired:
            break
    else:
        pytest.fail("the fault still fired after 64 passes")
