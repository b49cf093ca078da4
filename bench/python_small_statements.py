"""Small statements through the Python module beside Python's sqlite3.

Both engines hold the same table in a file of their own, with the same
index, and answer the same statements from a hot page cache; every call goes
through the Python API (`Database.query(...).rows` here, `execute(...)
.fetchall()` there), so the figures include argument conversion, the
interpreter lock, statement lookup and building the result rows.

The table (ROZ_BENCH_N rows, default 200,000): id INTEGER PRIMARY KEY,
a INTEGER (pseudo-random below 1000), b INTEGER (pseudo-random below N,
indexed by t_b), g INTEGER (id mod 100,000), s TEXT (12 characters).

Workloads, each reported as calls per second and the ratio ours/sqlite3:
  SELECT {n}, new text     a constant query whose text differs every call
  b >= $1 ORDER BY b LIMIT 10
                           ten rows from a range of the index on b
  id > $1 ORDER BY s LIMIT 10
                           a bounded sort on an unindexed text key over
                           every row (the bound is below every id)

Both engines' calls of a workload are timed in alternating blocks of about
0.1 s, call i binding the same value on both; the ratio is the median of
the paired blocks' ratios. Run it pinned to one core (taskset -c N) after
`./dev.sh build`:

    taskset -c 3 /usr/bin/python3 bench/python_small_statements.py

Options and environment: ROZ_BENCH_N (rows), ROZ_BENCH_SECONDS (timed
seconds per engine and workload, default 2), ROZ_BENCH_DIR (directory of the
files, default $TMPDIR or /tmp), ROZ_BENCH_CACHE_PAGES (page cache of both
engines in 8 KiB pages, default 65536), ROZ_BENCH_ONLY=text (only the
workloads whose name holds the text). Durability: this engine's full sync,
SQLite in WAL mode with synchronous=FULL.
"""

import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))


def usage_and_exit():
    print(__doc__.strip())
    sys.exit(0)


def env_int(name, fallback):
    value = os.environ.get(name)
    return int(value) if value else fallback


def table_rows(n):
    rng = random.Random(23)
    for i in range(1, n + 1):
        yield (i, rng.randrange(1000), rng.randrange(max(n, 1)), i % 100_000,
               "text-" + str(1_000_000 + rng.randrange(9_000_000)))


SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, g INTEGER, s TEXT)",
    "CREATE INDEX t_b ON t (b)",
]
BATCH = 200


def fill_ours(db, n):
    for statement in SCHEMA:
        db.execute(statement)
    row_marks = ", ".join(
        "(" + ", ".join(f"${r * 5 + c + 1}" for c in range(5)) + ")" for r in range(BATCH))
    full = f"INSERT INTO t VALUES {row_marks}"
    db.execute("BEGIN")
    batch = []
    for row in table_rows(n):
        batch.extend(row)
        if len(batch) == BATCH * 5:
            db.execute(full, batch)
            batch = []
    for i in range(0, len(batch), 5):
        db.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", batch[i:i + 5])
    db.execute("COMMIT")


def fill_sqlite(con, n):
    for statement in SCHEMA:
        con.execute(statement)
    con.execute("BEGIN")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", table_rows(n))
    con.execute("COMMIT")


def workloads(n):
    """(name, our call, sqlite3's call), each call taking the repetition i."""
    def b_start(i):
        return (i * 7919 * 1000) % max(n, 1)

    return [
        ("SELECT {n}, new text",
         lambda db, i: db.query(f"SELECT {i}").rows,
         lambda con, i: con.execute(f"SELECT {i}").fetchall()),
        ("b >= $1 ORDER BY b LIMIT 10",
         lambda db, i: db.query("SELECT id, b FROM t WHERE b >= $1 ORDER BY b LIMIT 10", [b_start(i)]).rows,
         lambda con, i: con.execute("SELECT id, b FROM t WHERE b >= ? ORDER BY b LIMIT 10", (b_start(i),)).fetchall()),
        ("id > $1 ORDER BY s LIMIT 10",
         lambda db, i: db.query("SELECT id, s FROM t WHERE id > $1 ORDER BY s LIMIT 10", [-1 - i]).rows,
         lambda con, i: con.execute("SELECT id, s FROM t WHERE id > ? ORDER BY s LIMIT 10", (-1 - i,)).fetchall()),
    ]


BLOCK_SECONDS = 0.1


def timed_block(call, handle, start, count):
    """Runs calls start..start+count-1; their seconds."""
    begin = time.perf_counter()
    for i in range(start, start + count):
        call(handle, i)
    return time.perf_counter() - begin


def calls_per_block(call, handle):
    """How many calls take about one block, from a short trial."""
    count = 1
    while True:
        seconds = timed_block(call, handle, 0, count)
        if seconds >= BLOCK_SECONDS / 10 or count >= 1 << 20:
            return max(1, int(count * BLOCK_SECONDS / max(seconds, 1e-9)))
        count *= 2


def measure(ours, theirs, db, con, seconds):
    """Both engines' calls per second and the median of paired ratios."""
    # Rows that tie on the sort key come out in either engine's order.
    for i in range(3):
        if sorted(ours(db, i)) != sorted(theirs(con, i)):
            raise SystemExit(f"results differ at call {i}: {ours(db, i)!r} against {theirs(con, i)!r}")
    count = min(calls_per_block(ours, db), calls_per_block(theirs, con))
    our_time = their_time = 0.0
    ratios = []
    calls = 0
    start = 0
    while our_time < seconds and their_time < seconds:
        mine = timed_block(ours, db, start, count)
        other = timed_block(theirs, con, start, count)
        our_time += mine
        their_time += other
        ratios.append(other / mine)
        calls += count
        start += count
    return calls / our_time, calls / their_time, statistics.median(ratios)


def main():
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        usage_and_exit()
    import rozaradiz as rz

    n = env_int("ROZ_BENCH_N", 200_000)
    seconds = float(os.environ.get("ROZ_BENCH_SECONDS", "2"))
    cache_pages = env_int("ROZ_BENCH_CACHE_PAGES", 65536)
    only = os.environ.get("ROZ_BENCH_ONLY", "")
    base = os.environ.get("ROZ_BENCH_DIR") or os.environ.get("TMPDIR") or "/tmp"
    directory = pathlib.Path(base) / "python_small_statements"
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)

    options = rz.DatabaseOptions(cache_size=cache_pages, sync_mode="full", argon2_profile="iot")
    db = rz.connect(str(directory / "ours.db"), key="bench", create=True, options=options)
    con = sqlite3.connect(str(directory / "sqlite.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute(f"PRAGMA cache_size=-{cache_pages * 8}")
    fill_ours(db, n)
    fill_sqlite(con, n)
    # A hot page cache on both sides.
    db.query("SELECT sum(length(s)), sum(b) FROM t")
    db.query("SELECT count(*) FROM t WHERE b >= 0")
    con.execute("SELECT sum(length(s)), sum(b) FROM t").fetchall()
    con.execute("SELECT count(*) FROM t WHERE b >= 0").fetchall()

    print(f"python_small_statements: {n} rows, one call per statement, {seconds:g} s per engine and workload")
    print(f"{'workload':<32} {'ours calls/s':>14} {'sqlite3 calls/s':>16} {'ratio':>7}")
    for name, ours, theirs in workloads(n):
        if only and only not in name:
            continue
        mine, other, ratio = measure(ours, theirs, db, con, seconds)
        print(f"{name:<32} {mine:>14.0f} {other:>16.0f} {ratio:>6.2f}x")
    db.close()
    con.close()
    shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
