"""A process forked from one that holds a database open: it opens the file
itself (and so meets the parent's lock), never writes through the handle it
inherited, and leaves the parent's files alone when it lets that handle go."""

import gc
import multiprocessing
import os
import re

import pytest

import rozaradiz as rz
from conftest import FAST

KEY = "s3cret"


def count(path):
    with rz.connect(path, key=KEY) as db:
        return db.query("SELECT count(*) FROM t").rows[0][0]


def opened_with_table(tmp_path):
    path = str(tmp_path / "f.db")
    db = rz.connect(path, key=KEY, create=True, options=rz.DatabaseOptions(**FAST))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, w TEXT)")
    return path, db


def insert_rows(path, n, who, busy_timeout=5):
    """Connects and inserts `n` rows; what happened, as a picklable tuple.
    A refusal is awaited with a `busy_timeout` of 0: the open would wait
    that long for the lock."""
    try:
        db = rz.connect(path, key=KEY, busy_timeout=busy_timeout)
    except rz.KestrixError as e:
        return ("refused", type(e).__name__, str(e))
    with db:
        for i in range(n):
            db.execute("INSERT INTO t (w) VALUES ($1)", [f"{who}-{i}"])
        return ("inserted", db.query("SELECT count(*) FROM t").rows[0][0])


def in_child(work):
    """Runs `work()` in a forked child; what it returned (its repr), read back
    through a pipe. The child ends by returning from here and exiting
    normally, so that everything it inherited is released."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            text = repr(work())
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            text = repr(("raised", type(e).__name__, str(e)))
        with os.fdopen(write, "w") as out:
            out.write(text)
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as inp:
        text = inp.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return eval(text)  # noqa: S307 - our own child's repr of plain values


def test_a_forked_child_opens_the_file_itself_and_meets_the_lock(tmp_path):
    path, db = opened_with_table(tmp_path)
    got = in_child(lambda: insert_rows(path, 100, "child", 0))
    assert got[:2] == ("refused", "OperationalError")
    assert "locked by another process" in got[2]
    # Options for a file the parent holds are no refusal of the child's own open.
    got = in_child(lambda: rz.connect(path, key=KEY, options=rz.DatabaseOptions(**FAST), busy_timeout=0))
    assert got[:2] == ("raised", "OperationalError") and "locked by another process" in got[2]

    db.execute("INSERT INTO t (w) VALUES ('parent')")
    db.close()
    assert count(path) == 1


def test_an_inherited_handle_refuses_every_call_and_lets_go_without_a_trace(tmp_path):
    path, db = opened_with_table(tmp_path)
    db.execute("INSERT INTO t (w) VALUES ('before')")
    held = {"db": db, "memory": db.memory()}
    del db
    calls = {
        "execute": lambda: held["db"].execute("INSERT INTO t (w) VALUES ('child')"),
        "query": lambda: held["db"].query("SELECT count(*) FROM t"),
        "backup": lambda: held["db"].backup(str(tmp_path / "copy.db")),
        "integrity_check": lambda: held["db"].integrity_check(),
        "change_passphrase": lambda: held["db"].change_passphrase(KEY, "other"),
        "verify_audit_log": lambda: held["db"].verify_audit_log(),
        "memory": lambda: held["memory"].create_region("r", rz.MockEmbedder(4)),
    }

    def work():
        seen = {}
        for name, call in calls.items():
            try:
                call()
                seen[name] = "done"
            except rz.KestrixError as e:
                seen[name] = (type(e).__name__, str(e))
        # The child lets go of its copies: that closes nothing of the parent's.
        held["db"].close()
        held.clear()
        gc.collect()
        return seen

    refusal = (f"this database handle was opened by process {os.getpid()} and inherited by process "
               r"\d+ through a fork; a forked process must connect to the database itself")
    for name, got in in_child(work).items():
        assert got[0] == "ProgrammingError" and re.fullmatch(refusal, got[1]), (name, got)

    # The parent's handle, its lock and its audit log went on untouched:
    # nothing of the child's is in the file, no other process gets in, and
    # the log holds no "Database closed" of the child.
    db = held["db"]
    db.execute("INSERT INTO t (w) VALUES ('after')")
    assert db.query("SELECT w FROM t ORDER BY id").rows == [("before",), ("after",)]
    got = in_child(lambda: insert_rows(path, 1, "late", 0))
    assert got[0] == "refused" and "locked by another process" in got[2]
    report = db.verify_audit_log()
    assert report["chain_valid"] and report["entries_verified"] == 1
    assert not os.path.exists(str(tmp_path / "copy.db"))
    held.clear()
    db.close()
    assert count(path) == 2


def worker(path, who, start, results):
    start.wait()
    results.put((who, insert_rows(path, 100, who, 0 if who == 0 else 5)))


def test_multiprocessing_workers_write_through_their_own_opens(tmp_path):
    ctx = multiprocessing.get_context("fork")
    path, db = opened_with_table(tmp_path)
    results = ctx.Queue()
    starts = [ctx.Event() for _ in range(4)]
    procs = [ctx.Process(target=worker, args=(path, i, starts[i], results)) for i in range(4)]
    for p in procs:
        p.start()

    # While the parent holds the file, a worker is refused.
    starts[0].set()
    who, got = results.get(timeout=60)
    assert who == 0 and got[0] == "refused" and "locked by another process" in got[2]

    # Once it lets go, each worker opens the file itself, though every one
    # still holds the descriptor it inherited, and its rows land.
    db.close()
    for i in range(1, 4):
        starts[i].set()
        who, got = results.get(timeout=60)
        assert (who, got) == (i, ("inserted", 100 * i))
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    assert count(path) == 300
